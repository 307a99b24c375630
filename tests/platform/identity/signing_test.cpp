#include "platform/identity/signing.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

#include "platform/identity/code_signing.hpp"
#include "platform/identity/identity_support.hpp"
#include "platform/identity/trust_store.hpp"

namespace pi = plat::identity;
namespace fs = std::filesystem;
using identity_test::MachineRoot;
using identity_test::TempDir;

namespace {

constexpr const char* kTeam = "ZQ8R2MV6KT";
constexpr const char* kIdentifier = "com.orelin.Cantovela";

// A machine root trusting one team key, and files to sign.
class SigningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto key = pi::SigningKey::generate();
        ASSERT_TRUE(key.ok());
        key_ = *key;
        ASSERT_TRUE(key_->save(files_.path() / "team-key.pem", files_.path() / "team.pem").ok());
        root_.trust(kTeam, files_.path() / "team.pem");
        std::mt19937 random(7);
        content_.resize(200 * 1024);
        for (auto& c : content_)
            c = static_cast<char>(random());
    }

    fs::path makeFile(const std::string& name) {
        const auto path = files_.path() / name;
        identity_test::writeFile(path, content_);
        return path;
    }

    void sign(const fs::path& file, const std::string& team, const std::string& identifier,
              std::uint32_t flags = 0) {
        ASSERT_TRUE(pi::signFile(file, {team, identifier, flags}, *key_).ok());
    }

    MachineRoot root_;
    TempDir files_;
    std::optional<pi::SigningKey> key_;
    std::string content_;
};

TEST_F(SigningTest, StatusFlagsOfSignedAndUnsignedFiles) {
    constexpr std::uint32_t valid = pi::kStatusSigned | pi::kStatusValid;
    constexpr std::uint32_t adhoc = pi::kStatusSigned | pi::kStatusAdhoc;
    constexpr std::uint32_t broken = pi::kStatusSigned;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::uint32_t status;
        const char* team;
        const char* identifier = kIdentifier;
    };
    const Case cases[] = {
        {"signed with the team's trusted key", [&](auto& f) { sign(f, kTeam, kIdentifier); }, valid, kTeam},
        {"trusted key claiming another team", [&](auto& f) { sign(f, "OTHERTEAM1", kIdentifier); }, adhoc,
         "OTHERTEAM1"},
        {"team that is not a plain folder name",
         [&](auto& f) { sign(f, "../" + std::string(kTeam), kIdentifier); }, adhoc, "../ZQ8R2MV6KT"},
        {"no team", [&](auto& f) { sign(f, "", kIdentifier); }, adhoc, ""},
        {"trusted key declaring ad hoc", [&](auto& f) { sign(f, kTeam, kIdentifier, pi::kBlockFlagAdhoc); },
         adhoc, kTeam},
        {"ad hoc",
         [&](auto& f) {
             ASSERT_TRUE(pi::signFileAdHoc(f, {kTeam, kIdentifier, 0}).ok());
         },
         adhoc, kTeam},
        {"unsigned", [](auto&) {}, 0, "", ""},
        {"content changed after signing",
         [&](auto& f) {
             sign(f, kTeam, kIdentifier);
             auto data = identity_test::readFile(f);
             data[1000] ^= 1;
             identity_test::writeFile(f, data);
         },
         broken, kTeam},
        {"identifier changed after signing",
         [&](auto& f) {
             sign(f, kTeam, kIdentifier);
             auto data = identity_test::readFile(f);
             data[content_.size() + 48 + 10] = 'C'; // first identifier byte
             identity_test::writeFile(f, data);
         },
         broken, kTeam, "Com.orelin.Cantovela"},
        {"unreadable block",
         [&](auto& f) {
             sign(f, kTeam, kIdentifier);
             auto data = identity_test::readFile(f);
             data[content_.size()] ^= 1; // header magic
             identity_test::writeFile(f, data);
         },
         broken, "", ""},
    };
    for (const auto& c : cases) {
        const auto file = makeFile("case");
        c.prepare(file);
        const auto info = pi::fileSigningInfo(file);
        ASSERT_TRUE(info.ok()) << c.name;
        EXPECT_EQ(info->status, c.status) << c.name;
        EXPECT_EQ(info->teamIdentifier, c.team) << c.name;
        EXPECT_EQ(info->signingIdentifier, c.identifier) << c.name;
    }
}

TEST_F(SigningTest, TrustFollowsTheStoreNotTheSignature) {
    const auto file = makeFile("app");
    sign(file, kTeam, kIdentifier);
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusValid);
    root_.distrust(kTeam);
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusAdhoc);
    // A key file that is not a key, and one with another extension, trust nothing.
    identity_test::writeFile(*pi::trustStoreTeamFolder(kTeam) / "broken.pem", "not a key");
    fs::copy_file(files_.path() / "team.pem", *pi::trustStoreTeamFolder(kTeam) / "team.txt");
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusAdhoc);
    root_.trust(kTeam, files_.path() / "team.pem", "again.pem");
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusValid);
}

TEST_F(SigningTest, ResigningReplacesTheBlockAndRemovingRestoresTheFile) {
    const auto file = makeFile("app");
    ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
    sign(file, kTeam, "first.identifier");
    sign(file, kTeam, "second");
    EXPECT_EQ(fs::file_size(file), content_.size() + pi::kMinBlockSize + 10 + 6);
    EXPECT_EQ(pi::fileSigningInfo(file)->signingIdentifier, "second");
    EXPECT_EQ(pi::fileSigningInfo(file)->status, pi::kStatusSigned | pi::kStatusValid);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    auto removed = pi::removeSignature(file);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(identity_test::readFile(file), content_);
    removed = pi::removeSignature(file);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(identity_test::readFile(file), content_);
}

TEST_F(SigningTest, RefusesWhatItCannotSignSoundly) {
    // A file ending in an unreadable block is left alone rather than buried.
    const auto file = makeFile("app");
    identity_test::writeFile(file, content_ + std::string("\0\0\0\x80", 4) + "CVSIGEND");
    const auto before = identity_test::readFile(file);
    auto signedResult = pi::signFile(file, {kTeam, kIdentifier, 0}, *key_);
    ASSERT_FALSE(signedResult.ok());
    EXPECT_TRUE(
        signedResult.error().is(pi::kErrorDomain, static_cast<std::int64_t>(pi::ErrorCode::malformedBlock)));
    EXPECT_FALSE(pi::removeSignature(file).ok());
    EXPECT_EQ(identity_test::readFile(file), before);

    const auto other = makeFile("other");
    EXPECT_FALSE(pi::signFile(other, {kTeam, std::string(1024, 'i'), 0}, *key_).ok());
    EXPECT_FALSE(pi::signFile(other, {std::string("A\0B", 3), kIdentifier, 0}, *key_).ok());
    EXPECT_EQ(identity_test::readFile(other), content_);
    EXPECT_FALSE(pi::signFile(files_.path() / "missing", {kTeam, kIdentifier, 0}, *key_).ok());
    for (const auto& entry : fs::directory_iterator(files_.path()))
        EXPECT_EQ(entry.path().filename().string().find(".sign-"), std::string::npos)
            << "temporary file left";
}

TEST_F(SigningTest, KeyFilesRoundTrip) {
    struct stat st {};
    ASSERT_EQ(::stat((files_.path() / "team-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = pi::SigningKey::load(files_.path() / "team-key.pem");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->publicKey(), key_->publicKey());
    EXPECT_EQ(pi::parsePublicKeyPem(identity_test::readFile(files_.path() / "team.pem")), key_->publicKey());
    EXPECT_FALSE(pi::parsePublicKeyPem(identity_test::readFile(files_.path() / "team-key.pem")).has_value());

    identity_test::writeFile(files_.path() / "junk.pem",
                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    auto junk = pi::SigningKey::load(files_.path() / "junk.pem");
    ASSERT_FALSE(junk.ok());
    EXPECT_TRUE(junk.error().is(pi::kErrorDomain, static_cast<std::int64_t>(pi::ErrorCode::invalidKey)));
    identity_test::writeFile(files_.path() / "huge.pem", std::string(pi::kMaxKeyFileBytes + 1, 'k'));
    EXPECT_FALSE(pi::SigningKey::load(files_.path() / "huge.pem").ok());

    const plat::Bytes message{1, 2, 3};
    auto signature = key_->sign(message);
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(pi::verifySignature(key_->publicKey(), message, *signature));
    EXPECT_FALSE(pi::verifySignature(key_->publicKey(), plat::Bytes{1, 2, 4}, *signature));
}

TEST(TrustStore, TeamFolderIsOnePlainComponentUnderTheMachineRoot) {
    MachineRoot root;
    auto folder = pi::trustStoreTeamFolder("ZQ8R2MV6KT");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, root.path() / "Library/Security/CodeSignatureTrust/ZQ8R2MV6KT");
    for (const char* team : {"", ".", "..", "a/b", "../ZQ8R2MV6KT"}) {
        auto bad = pi::trustStoreTeamFolder(team);
        ASSERT_FALSE(bad.ok()) << team;
        EXPECT_EQ(bad.error().code, EINVAL) << team;
    }
}

} // namespace
