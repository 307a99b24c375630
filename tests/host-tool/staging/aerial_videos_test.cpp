// Aerial video lookup on a simulated Mac: catalogues, choices and downloaded
// videos laid by the aerial fixture, one table of situations and the video
// each finds; the catalogue decoding and the places it names.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unordered_set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host-tool/staging/aerial_videos.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/plist.hpp"
#include "support/aerial_fixture.hpp"
#include "support/machine_root.hpp"
#include "support/text_bytes.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace st = cantovela::staging;
namespace ae = cantovela::testing::aerial;
using ae::Location;
using cantovela::testing::TestMachine;
using plat::machine::Url;

// The macOS home folder of the fixture's user; every expected user path in the table starts with
// it, through userVideo.
constexpr std::string_view kHome = "/Users/user";
// Built with the second argument true; the places test checks that a URL made from kHome without
// it gives the same first catalogue place.
const Url kHomeUrl = Url::fromFileSystemPath(std::string(kHome), true);

// Turns a string_view constant into a std::string, so it can be joined with + and passed where the
// helpers take std::string by value.
std::string str(std::string_view s) {
    return std::string(s);
}

// ---- Laying a machine ---------------------------------------------------------

using Lay = std::function<std::string(TestMachine&)>;

// Joins laying steps into one: each runs in order on the same machine, and the first non-empty
// text stops the rest and is returned as the error. An empty list, or all steps succeeding, gives
// "", which is what the table test asserts.
Lay all(std::vector<Lay> steps) {
    return [steps = std::move(steps)](TestMachine& machine) {
        for (const Lay& step : steps)
            if (auto e = step(machine); !e.empty()) return e;
        return std::string();
    };
}

Lay catalogue(Location where, ae::Catalogue c) {
    // The catalogue is moved into the lambda and turned into text only when the step runs, not
    // when the table is built.
    return [where, c = std::move(c)](TestMachine&) { return ae::writeCatalogue(where, c.text()); };
}

Lay catalogueText(Location where, std::string text) {
    // Writes the text as given, for catalogues the Catalogue type cannot express: malformed JSON,
    // wrong member types, too deep nesting or invalid UTF-8.
    return [where, text = std::move(text)](TestMachine&) { return ae::writeCatalogue(where, text); };
}

Lay video(Location where, std::string_view id) {
    // The id is copied into the lambda with str, because the string_view passed in may not outlive
    // the table.
    return [where, id = str(id)](TestMachine&) { return ae::writeVideo(where, id); };
}

Lay folderAt(std::string macPath) {
    // Puts a folder where a file is expected, such as a video or a catalogue, so the cases can
    // check that the lookup passes over non-files.
    return [macPath = std::move(macPath)](TestMachine&) {
        std::error_code ec;
        fs::create_directories(ae::realPath(macPath), ec);
        return ec ? ec.message() : std::string();
    };
}

Lay fifoAt(std::string macPath) {
    // Parents are made first; any failure returns the error_code's message before mkfifo is tried.
    return [macPath = std::move(macPath)](TestMachine&) {
        const fs::path path = ae::realPath(macPath);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return ec.message();
        // A named pipe with mode 0644; opening it for reading would wait for a writer, so the FIFO
        // cases show the lookup does not open it blindly. On failure the message names the real
        // path.
        return ::mkfifo(path.c_str(), 0644) == 0 ? std::string() : "mkfifo " + path.string();
    };
}

Lay linkAt(std::string macPath, std::string target) {
    // Only the link's own location goes through realPath; the target is stored exactly as given,
    // so a missing target makes a dangling link.
    return [macPath = std::move(macPath), target = std::move(target)](TestMachine&) {
        const fs::path path = ae::realPath(macPath);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // create_symlink is skipped when the parent folders could not be made, and the first error
        // is the one reported.
        if (!ec) fs::create_symlink(target, path, ec);
        return ec ? ec.message() : std::string();
    };
}

Lay videoAt(std::string macPath) {
    // Writes a video at any macOS path, for names that are not UUIDs or places outside the aerial
    // folders.
    return [macPath = std::move(macPath)](TestMachine&) { return ae::writeVideoAt(macPath); };
}

Lay protect(std::string folder) {
    // The only laying step that uses the machine: it adds the folder to the layout's protected
    // folders and writes the machine again so the change takes effect. Order in all() matters only
    // in that it runs after the files are laid.
    return [folder = std::move(folder)](TestMachine& machine) {
        machine.layout().protectedFolders.push_back(folder);
        machine.write();
        return std::string();
    };
}

Lay defaultDesktop(std::vector<std::string> videos) {
    // Lays the default desktop picture with the given video names beside it; an empty list lays no
    // video.
    return [videos = std::move(videos)](TestMachine&) { return ae::layDefaultDesktop(videos); };
}

// ---- Catalogues and choices ---------------------------------------------------

ae::Catalogue withAssets(std::vector<std::string> ids) {
    // Replaces the whole asset list and keeps the categories, so a subcategory's representative
    // can fall outside the assets, as in RepresentativeOutsideTheAssetsFindsNothing.
    ae::Catalogue c = ae::standardCatalogue();
    c.assetIDs = std::move(ids);
    return c;
}

// The standard catalogue with the coast subcategory standing for another
// asset (or its combineVariants changed).
ae::Catalogue coastStandsFor(std::string_view representative,
                             std::optional<plat::json::Value> combine = plat::json::Value(true)) {
    // Changes only the first subcategory of the first category, which DecodesOnlyTheMembersItUses
    // shows is the coast one. The default keeps combineVariants true; nullopt leaves the member
    // out, and 1 or "true" give values of other types.
    ae::Catalogue c = ae::standardCatalogue();
    c.categories[0].subcategories[0].representativeAssetID = str(representative);
    c.categories[0].subcategories[0].combineVariants = std::move(combine);
    return c;
}

// The standard catalogue text with an extra top-level member.
std::string standardWith(std::string_view key, plat::json::Value value) {
    // Goes through the JSON value rather than the text, so a key already present is replaced:
    // CategoriesOfAnotherTypeCountEmpty swaps the categories array for another value this way.
    plat::json::Value v = ae::standardCatalogue().json();
    v[str(key)] = std::move(value);
    return plat::json::write(v);
}

// The catalogue text padded with spaces to exactly size bytes.
// The catalogue's text padded with spaces to size bytes, made when the step
// runs: the table is built at every start of the program.
Lay paddedCatalogue(Location where, ae::Catalogue c, std::size_t size) {
    return [where, c = std::move(c), size](TestMachine&) {
        // resize pads with spaces up to size; the cases pass kMaxAerialCatalogueBytes and one
        // more, so the two files differ only in length at the cap.
        std::string text = c.text();
        text.resize(size, ' ');
        return ae::writeCatalogue(where, text);
    };
}

std::string nested(std::size_t depth) {
    // Gives depth opening brackets then depth closing ones, e.g. nested(3) is "[[[]]]". The depth
    // cases put it as a member inside the top-level object, adding one level:
    // nested(kMaxAerialCatalogueDepth) reaches the cap plus one and is skipped, nested(cap - 1)
    // reaches the cap and is read.
    return std::string(depth, '[') + std::string(depth, ']');
}

pl::Dictionary choiceOf(std::vector<std::string> strings) {
    // The usual aerial choice from the fixture, carrying the given strings (asset or subcategory
    // ids).
    return ae::aerialChoice(strings);
}

pl::Dictionary choiceWithConfiguration(std::string_view provider, std::optional<plat::Bytes> configuration) {
    // A hand-made choice: the provider is set, and the Configuration bytes only when given, so
    // nullopt gives a choice without one (NoConfigurationFindsNothing).
    pl::Dictionary choice;
    choice.set("Provider", pl::Value(str(provider)));
    if (configuration) choice.set("Configuration", pl::Value(std::move(*configuration)));
    return choice;
}

using cantovela::testing::bytesOf;

// ---- The table ------------------------------------------------------------------

struct Case {
    // Also the gtest test name through the INSTANTIATE lambda, so it must be made only of letters,
    // digits and underscores, and be unique in the table.
    const char* name;
    // Lays the machine; returns "" on success or an error text that fails the case before any
    // lookup.
    Lay lay;
    // Passed as it is to resolveAerialVideo.
    pl::Dictionary choice;
    // The macOS path of the video found; empty for none.
    std::string found;
};

// gtest calls this to print a parameter in failure output; printing only the name keeps it from
// dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string userVideo(std::string_view id) {
    // Drops the first two characters of the fixture's user-relative path and puts kHome and "/"
    // before the rest, giving the absolute form the places test expects for the user's copy.
    return str(kHome) + "/" + ae::videoPath(Location::user, id).substr(2);
}
std::string systemVideo(std::string_view id) {
    // The system copy's path is already absolute and is used unchanged.
    return ae::videoPath(Location::system, id);
}
std::string beside(std::string_view name) {
    // Where the default wallpaper's videos are looked for: the desktop pictures folder of the
    // fixture.
    return str(ae::kDesktopPictures) + "/" + str(name);
}

// Protecting this folder hides the user's copies of every video, leaving only the system ones.
const std::string kUserVideosFolder = str(ae::kUserVideos);
// The folder that holds the user catalogue (entries.json, per the places test); protecting it
// makes the user catalogue unreadable.
const std::string kUserManifestFolder = "~/Library/Application Support/com.apple.wallpaper/aerials/manifest";

// Built anew on every call; INSTANTIATE_TEST_SUITE_P calls it once at program start, so each Lay
// must do its work when it runs, not here. An empty found means no video is expected.
std::vector<Case> cases() {
    // A lower-case UUID that no standard catalogue asset equals exactly: listed by withAssets it
    // is found, while with the standard catalogue nothing is found although its video is on disk.
    const std::string lowerCoast = "5f0c2a91-7b3e-4d6a-9c21-8e4b7a10d3f2";
    return {
        // Choosing an asset.
        {"AssetNamedDirectlyWinsOverSubcategory",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kHarbour),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kHarbour), str(ae::kCoastSubcategory)}), userVideo(ae::kHarbour)},
        {"CombinedSubcategoryUsesRepresentative",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), userVideo(ae::kCoast)},
        {"UncombinedSubcategoryFindsNothing",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kDunes)}),
         choiceOf({str(ae::kDunesSubcategory)}), ""},
        {"CombineVariantsAbsentFindsNothing",
         all({catalogue(Location::user, coastStandsFor(ae::kCoast, std::nullopt)),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), ""},
        {"CombineVariantsOneIsNotTrue",
         all({catalogue(Location::user, coastStandsFor(ae::kCoast, plat::json::Value(1))),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), ""},
        {"CombineVariantsTextIsNotTrue",
         all({catalogue(Location::user, coastStandsFor(ae::kCoast, plat::json::Value("true"))),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), ""},
        {"TwoAssetIdsFindNothing",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast),
              video(Location::user, ae::kDunes)}),
         choiceOf({str(ae::kCoast), str(ae::kDunes)}), ""},
        {"TwoCombinedSubcategoriesWithOneRepresentative",
         all({catalogue(Location::user,
                        [] {
                            // Makes the dunes subcategory combined with coast as its
                            // representative, so both chosen subcategories lead to one asset and a
                            // video is found, unlike TwoAssetIdsFindNothing.
                            ae::Catalogue c = ae::standardCatalogue();
                            c.categories[0].subcategories[1].combineVariants = plat::json::Value(true);
                            c.categories[0].subcategories[1].representativeAssetID = str(ae::kCoast);
                            return c;
                        }()),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory), str(ae::kDunesSubcategory)}), userVideo(ae::kCoast)},
        {"AssetIdThatIsNoUuidIsNeverUsed",
         all({catalogue(Location::user, withAssets({"coast-4k", str(ae::kDunes)})),
              videoAt(userVideo("coast-4k")), videoAt(systemVideo("coast-4k"))}),
         choiceOf({"coast-4k"}), ""},
        {"RepresentativeThatIsNoUuidIsNeverUsed",
         all({catalogue(Location::user,
                        [] {
                            // The non-UUID representative is also added to the assets, so only the
                            // UUID check stands between it and the video laid for it.
                            ae::Catalogue c = coastStandsFor("coast-4k");
                            c.assetIDs.push_back("coast-4k");
                            return c;
                        }()),
              videoAt(userVideo("coast-4k"))}),
         choiceOf({str(ae::kCoastSubcategory)}), ""},
        {"RepresentativeOutsideTheAssetsFindsNothing",
         all({catalogue(Location::user, withAssets({str(ae::kDunes)})), video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), ""},
        {"LowerCaseUuidIsUsed",
         all({catalogue(Location::user, withAssets({lowerCoast})), videoAt(userVideo(lowerCoast))}),
         choiceOf({lowerCoast}), userVideo(lowerCoast)},
        {"IdsCompareExactly",
         all({catalogue(Location::user, ae::standardCatalogue()), videoAt(userVideo(lowerCoast)),
              video(Location::user, ae::kCoast)}),
         choiceOf({lowerCoast}), ""},
        {"ConfigurationAsJsonData",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceWithConfiguration(ae::kAerialsProvider,
                                 bytesOf(R"({"assetID":")" + str(ae::kCoast) + R"(","kind":"video"})")),
         userVideo(ae::kCoast)},
        {"ConfigurationAsText",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceWithConfiguration(ae::kAerialsProvider, bytesOf(ae::kCoast)), userVideo(ae::kCoast)},
        {"NoConfigurationFindsNothing",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceWithConfiguration(ae::kAerialsProvider, std::nullopt), ""},
        {"CategoriesOfAnotherTypeCountEmpty",
         all({catalogueText(Location::user, standardWith("categories", {{"id", "x"}})),
              video(Location::user, ae::kCoast), video(Location::user, ae::kDunes)}),
         choiceOf({str(ae::kDunes), str(ae::kCoastSubcategory)}), userVideo(ae::kDunes)},

        // Where the video is.
        {"SystemCopyWhenTheUserHasNone",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::system, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), systemVideo(ae::kCoast)},
        {"UserCopyBeforeSystemCopy",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::system, ae::kCoast),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"SystemCatalogueAlone",
         all({catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), userVideo(ae::kCoast)},
        {"SecondCatalogueWhenTheFirstAssetIsNotDownloaded",
         all({catalogue(Location::user, ae::standardCatalogue()),
              catalogue(Location::system, coastStandsFor(ae::kHarbour)),
              video(Location::system, ae::kHarbour)}),
         choiceOf({str(ae::kCoastSubcategory)}), systemVideo(ae::kHarbour)},
        {"NotDownloadedAnywhere",
         all({catalogue(Location::user, ae::standardCatalogue()),
              catalogue(Location::system, ae::standardCatalogue())}),
         choiceOf({str(ae::kCoast)}), ""},
        {"LinkToAVideoIsFollowed",
         all({catalogue(Location::user, ae::standardCatalogue()), videoAt("~/Movies/coast.mov"),
              linkAt(userVideo(ae::kCoast), "/Users/user/Movies/coast.mov")}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"DanglingLinkIsNoVideo",
         all({catalogue(Location::user, ae::standardCatalogue()),
              linkAt(userVideo(ae::kCoast), "/Users/user/gone.mov"), video(Location::system, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), systemVideo(ae::kCoast)},
        // A folder or FIFO named like the video is no video: the lookup
        // goes on, and the picture is staged when nothing else is found.
        {"FolderNamedLikeTheVideoIsPassedOver",
         all({catalogue(Location::user, ae::standardCatalogue()), folderAt(userVideo(ae::kCoast)),
              video(Location::system, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), systemVideo(ae::kCoast)},
        {"FoldersNamedLikeTheVideoFindNothing",
         all({catalogue(Location::user, ae::standardCatalogue()), folderAt(userVideo(ae::kCoast)),
              folderAt(systemVideo(ae::kCoast))}),
         choiceOf({str(ae::kCoast)}), ""},
        {"FifoNamedLikeTheVideoIsPassedOver",
         all({catalogue(Location::user, ae::standardCatalogue()), fifoAt(userVideo(ae::kCoast)),
              video(Location::system, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), systemVideo(ae::kCoast)},
        {"VideoInAProtectedFolderIsPassedOver",
         all({catalogue(Location::user, ae::standardCatalogue()), video(Location::user, ae::kCoast),
              video(Location::system, ae::kCoast), protect(kUserVideosFolder)}),
         choiceOf({str(ae::kCoast)}), systemVideo(ae::kCoast)},

        // Catalogues that are skipped.
        {"OversizedCatalogueIsSkipped",
         all({paddedCatalogue(Location::user, coastStandsFor(ae::kHarbour), st::kMaxAerialCatalogueBytes + 1),
              catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kHarbour),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), userVideo(ae::kCoast)},
        {"CatalogueOfTheLargestSizeIsRead",
         all({paddedCatalogue(Location::user, coastStandsFor(ae::kHarbour), st::kMaxAerialCatalogueBytes),
              catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kHarbour),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), userVideo(ae::kHarbour)},
        {"FifoCatalogueIsSkippedWithoutWaiting",
         all({fifoAt(str(ae::kUserCatalogue)), catalogue(Location::system, ae::standardCatalogue()),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"FolderCatalogueIsSkipped",
         all({folderAt(str(ae::kUserCatalogue)), catalogue(Location::system, ae::standardCatalogue()),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"ProtectedCatalogueIsSkipped",
         all({catalogue(Location::user, coastStandsFor(ae::kHarbour)), protect(kUserManifestFolder),
              catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kHarbour),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoastSubcategory)}), userVideo(ae::kCoast)},
        // Read leniently, the first catalogue would choose the harbour; the
        // second one sees two assets named.
        {"MalformedCatalogueIsSkipped",
         all({catalogueText(Location::user, R"({"assets":[{"id":")" + str(ae::kHarbour) + R"("},]})"),
              catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kHarbour),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kHarbour), str(ae::kCoast)}), ""},
        {"MalformedFirstCatalogueFallsToTheSecond",
         all({catalogueText(Location::user, "{\"assets\": ["),
              catalogue(Location::system, ae::standardCatalogue()), video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"EmptyObjectIsSkipped",
         all({catalogueText(Location::user, "{}"), video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},
        {"TopLevelArrayIsSkipped",
         all({catalogueText(Location::user, R"([{"assets":[{"id":")" + str(ae::kCoast) + R"("}]}])"),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},
        {"AssetsWithANonObjectAreSkipped",
         all({catalogueText(Location::user, R"({"assets":[{"id":")" + str(ae::kCoast) + R"("},5]})"),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},
        {"AssetsMissingAreSkipped",
         all({catalogueText(Location::user, R"({"items":[{"id":")" + str(ae::kCoast) + R"("}]})"),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},
        {"CatalogueDeeperThanTheCapIsSkipped",
         all({catalogueText(Location::user,
                            ae::standardCatalogue().text().replace(
                                0, 1, "{\"deep\":" + nested(st::kMaxAerialCatalogueDepth) + ",")),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},
        {"CatalogueJustWithinTheCapIsRead",
         all({catalogueText(Location::user,
                            ae::standardCatalogue().text().replace(
                                0, 1, "{\"deep\":" + nested(st::kMaxAerialCatalogueDepth - 1) + ",")),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), userVideo(ae::kCoast)},
        {"CatalogueWithInvalidUtf8IsSkipped",
         all({catalogueText(Location::user,
                            [] {
                                std::string text = standardWith("note", "bad");
                                // The five characters of "bad" with its quotes are replaced by a
                                // string holding the byte 0xff, which is never valid in UTF-8. The
                                // literal is split because "\xffd" would read d as a further hex
                                // digit of the escape.
                                text.replace(text.find("\"bad\""), 5,
                                             "\"b\xff"
                                             "d\"");
                                // Everything else is the standard catalogue, so the bad byte alone
                                // decides the case.
                                return text;
                            }()),
              video(Location::user, ae::kCoast)}),
         choiceOf({str(ae::kCoast)}), ""},

        // The default wallpaper's video beside its picture.
        {"DefaultOneVideoBesideThePicture", defaultDesktop({"Horizon.mov"}),
         pl::Dictionary{{"Provider", "default"}}, beside("Horizon.mov")},
        {"DefaultTwoVideosFindNothing", defaultDesktop({"Horizon.mov", "Horizon Night.mov"}),
         pl::Dictionary{{"Provider", "default"}}, ""},
        {"DefaultNoVideoFindsNothing", defaultDesktop({}), pl::Dictionary{{"Provider", "default"}}, ""},
        {"DefaultExtensionInAnyCase", defaultDesktop({"Horizon.MOV"}),
         pl::Dictionary{{"Provider", "default"}}, beside("Horizon.MOV")},
        {"DefaultCountsOnlyReadableFiles",
         all({defaultDesktop({"Horizon.mov"}), folderAt(beside("Extra.mov")), fifoAt(beside("Pipe.mov")),
              linkAt(beside("Gone.mov"), "/nowhere.mov")}),
         pl::Dictionary{{"Provider", "default"}}, beside("Horizon.mov")},
        {"DefaultLooksBesideTheLinkTarget",
         all({defaultDesktop({}), videoAt("/System/Library/CoreServices/Horizon.mov")}),
         pl::Dictionary{{"Provider", "default"}}, ""},
        {"DefaultReadsNoCatalogue",
         all({defaultDesktop({}), catalogue(Location::user, ae::standardCatalogue()),
              video(Location::user, ae::kCoast)}),
         choiceWithConfiguration("default", bytesOf(ae::kCoast)), ""},
        {"DefaultWithoutThePicture", Lay([](TestMachine&) { return std::string(); }),
         pl::Dictionary{{"Provider", "default"}}, ""},
    };
}

// Each parameter is one Case from the table.
class AerialVideoTable : public ::testing::TestWithParam<Case> {};

TEST_P(AerialVideoTable, FindsTheVideo) {
    const Case& c = GetParam();
    // A fresh machine for every case, so no file, link or protected folder carries over between
    // cases.
    TestMachine machine(plat::machine::Layout::standard(1), "aerial");
    // A laying error fails the case at once and prints its text, before any lookup on a half-laid
    // machine.
    ASSERT_EQ(c.lay(machine), "");
    // The catalogue places come in the order aerialCatalogueURLs gives, user then system; the
    // "second catalogue" and skipped-catalogue cases depend on that order.
    const auto found = st::resolveAerialVideo(c.choice, kHomeUrl, st::aerialCatalogueURLs(kHomeUrl));
    if (c.found.empty()) {
        // gtest evaluates the streamed message only when the expectation fails, that is when a
        // value is present, so found->path reads an existing value and shows what was wrongly
        // found.
        EXPECT_FALSE(found.has_value()) << found->path;
    } else {
        ASSERT_TRUE(found.has_value());
        // The whole URL is compared, so a path reached through a link must come back as the link's
        // path, not its target (LinkToAVideoIsFollowed).
        EXPECT_EQ(*found, Url::fromFileSystemPath(c.found));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AerialVideoTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Names each case after Case::name in place of its index.
                             return std::string(info.param.name);
                         });

// ---- Places and decoding ---------------------------------------------------------

TEST(AerialVideos, CataloguesAndVideosLieWhereTheSystemKeepsThem) {
    // Exactly two places, user first; the table's fallback cases rely on this.
    const auto catalogues = st::aerialCatalogueURLs(kHomeUrl);
    ASSERT_EQ(catalogues.size(), 2u);
    // The user catalogue sits under the given home, not under the machine root's real path.
    EXPECT_EQ(catalogues[0].path,
              "/Users/user/Library/Application Support/com.apple.wallpaper/aerials/manifest/entries.json");
    EXPECT_EQ(catalogues[1].path, str(ae::kSystemCatalogue));
    const auto videos = st::aerialVideoURLs(kHomeUrl, ae::kCoast);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0].path, userVideo(ae::kCoast));
    EXPECT_EQ(videos[1].path, systemVideo(ae::kCoast));
    // Each catalogue place is a file URL, not only a path.
    for (const Url& url : catalogues)
        EXPECT_TRUE(url.isFile());
    // A home URL without the folder's trailing "/" gives the same places.
    EXPECT_EQ(st::aerialCatalogueURLs(Url::fromFileSystemPath(str(kHome)))[0], catalogues[0]);
}

// Mixed case passes; no dashes, braces, one digit short, a trailing space, a wrong separator, a
// non-hex letter and a path-like text of the same length all fail.
TEST(AerialVideos, UuidTexts) {
    EXPECT_TRUE(st::isUUIDText(ae::kCoast));
    EXPECT_TRUE(st::isUUIDText("5f0c2a91-7b3e-4d6a-9C21-8e4b7a10d3f2"));
    for (std::string_view bad :
         {"", "5F0C2A917B3E4D6A9C218E4B7A10D3F2", "{5F0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F2}",
          "5F0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F", "5F0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F2 ",
          "5F0C2A91-7B3E-4D6A-9C21+8E4B7A10D3F2", "5G0C2A91-7B3E-4D6A-9C21-8E4B7A10D3F2",
          "../../../../../../../etc/passwd-1234"})
        EXPECT_FALSE(st::isUUIDText(bad)) << bad;
}

TEST(AerialVideos, DecodesOnlyTheMembersItUses) {
    // The standard catalogue's text decodes to its three assets in order and its two
    // subcategories.
    const auto decoded = st::decodeAerialCatalogue(ae::standardCatalogue().text());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->assetIDs,
              (std::vector<std::string>{str(ae::kCoast), str(ae::kDunes), str(ae::kHarbour)}));
    // Each subcategory is compared as id, combineVariants, representativeAssetID; only coast is
    // combined.
    EXPECT_EQ(decoded->subcategories,
              (std::vector<st::AerialSubcategory>{{str(ae::kCoastSubcategory), true, str(ae::kCoast)},
                                                  {str(ae::kDunesSubcategory), false, str(ae::kDunes)}}));

    // Assets without a string id are left out; subcategories of every
    // category are joined in order; a category without an array of objects
    // as "subcategories" adds none.
    const auto mixed = st::decodeAerialCatalogue(
        R"({"assets":[{"id":"a"},{"id":7},{},{"id":"b"}],"categories":[)"
        R"({"subcategories":[{"id":"s1","combineVariants":true,"representativeAssetID":"a"}]},)"
        R"({"subcategories":[{"id":"x"},3]},{"subcategories":{"id":"y"}},)"
        R"({"subcategories":[{"id":5,"combineVariants":1,"representativeAssetID":["a"]}]}]})");
    // Of the assets, 7 is not a string and {} has no id, leaving a and b.
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->assetIDs, (std::vector<std::string>{"a", "b"}));
    // s1 comes from the first category; the second holds 3 among its objects and the third holds
    // an object, so both add none; the last adds one entry whose members all have wrong types, so
    // each is dropped: id 5 gives nullopt, combineVariants 1 gives false, the array representative
    // gives nullopt.
    EXPECT_EQ(mixed->subcategories,
              (std::vector<st::AerialSubcategory>{{"s1", true, "a"}, {std::nullopt, false, std::nullopt}}));

    // An empty assets array is still a catalogue (that chooses nothing).
    EXPECT_TRUE(st::decodeAerialCatalogue(R"({"assets":[]})").has_value());
    // Strict JSON and shape: empty text, null, a top-level array, an object without assets, assets
    // that is an object or holds a number, text after the object, a trailing comma and a trailing
    // comment are all refused.
    for (std::string_view bad : {"", "null", "[]", "{}", R"({"assets":{}})", R"({"assets":[1]})",
                                 R"({"assets":[]} x)", R"({"assets":[],})", "{\"assets\":[]}\n// note"})
        EXPECT_FALSE(st::decodeAerialCatalogue(bad).has_value()) << bad;
}

// Returns an asset only when the strings lead to exactly one.
TEST(AerialVideos, ChoosesExactlyOneAsset) {
    const auto catalogue = st::decodeAerialCatalogue(ae::standardCatalogue().text());
    ASSERT_TRUE(catalogue.has_value());
    using Strings = std::unordered_set<std::string>;
    // Strings naming nothing in the catalogue are ignored.
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{str(ae::kDunes), "other"}), str(ae::kDunes));
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{str(ae::kCoastSubcategory)}), str(ae::kCoast));
    // A directly named asset wins over a combined subcategory that would give another asset.
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{str(ae::kHarbour), str(ae::kCoastSubcategory)}),
              str(ae::kHarbour));
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{}), std::nullopt);
    // An uncombined subcategory gives no asset, and two named assets give none either.
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{str(ae::kDunesSubcategory)}), std::nullopt);
    EXPECT_EQ(st::aerialAssetID(*catalogue, Strings{str(ae::kCoast), str(ae::kHarbour)}), std::nullopt);
}

TEST(AerialVideos, ReadableMeansARegularFileThisProcessMayOpen) {
    TestMachine machine(plat::machine::Layout::standard(1), "aerial");
    ASSERT_EQ(ae::writeVideo(Location::user, ae::kCoast), "");
    // A folder at the system video's place, which must not count as readable.
    ASSERT_EQ(folderAt(systemVideo(ae::kCoast))(machine), "");
    ASSERT_EQ(fifoAt("/Users/user/pipe.mov")(machine), "");
    EXPECT_TRUE(st::isReadableRegularFile(Url::fromFileSystemPath(userVideo(ae::kCoast))));
    EXPECT_FALSE(st::isReadableRegularFile(Url::fromFileSystemPath(systemVideo(ae::kCoast))));
    EXPECT_FALSE(st::isReadableRegularFile(Url::fromFileSystemPath("/Users/user/pipe.mov")));
    EXPECT_FALSE(st::isReadableRegularFile(Url::fromFileSystemPath("/Users/user/missing.mov")));
    // A URL that is not a file URL is refused.
    EXPECT_FALSE(st::isReadableRegularFile(Url::parse("https://example.com/a.mov")));

    // The same file as a real path under the machine root.
    EXPECT_TRUE(st::isReadableRegularFile(Url::fromFileSystemPath(ae::realPath(userVideo(ae::kCoast)))));

    // Protected: refused without scoped access, readable with it.
    ASSERT_EQ(protect(kUserVideosFolder)(machine), "");
    // Same file as the first check; only the folder's protection has changed.
    EXPECT_FALSE(st::isReadableRegularFile(Url::fromFileSystemPath(userVideo(ae::kCoast))));
    // Access is started on the folder's real path and kept in a variable for the rest of the test,
    // after which the protected file reads as readable.
    auto access = plat::files::ScopedAccess::start(ae::realPath(kUserVideosFolder));
    ASSERT_TRUE(access.ok());
    EXPECT_TRUE(st::isReadableRegularFile(Url::fromFileSystemPath(userVideo(ae::kCoast))));
}

} // namespace
