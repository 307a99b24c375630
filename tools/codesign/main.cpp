// codesign: makes and reads the signature blocks of executables.
//
//   codesign generate-key <private-key.pem> <public-key.pem>
//   codesign sign --team <team> --identifier <id> --key <private-key.pem> [--flags <n>] <file>
//   codesign adhoc --identifier <id> [--team <team>] <file>
//   codesign remove <file>
//   codesign show <file>
//
//   codesign --help
//
// Signing replaces any block the file already has. Exit status: 0 done,
// 1 failed, 2 usage.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/identity/signing.hpp"

namespace id = plat::identity;

namespace {

// Reads the command from argv[1] and routes it. generate-key, remove and show check a fixed
// argument count, while sign and adhoc go through parseArguments with their own list of allowed
// options. Library errors go through fail and malformed command lines through usage, and each
// branch returns its exit status straight from main. The usage text is shared: --help writes it to
// standard output with status 0, and usage() writes it to standard error with status 2.
constexpr const char* kUsage =
    "usage: codesign generate-key <private-key> <public-key>\n"
    "       codesign sign --team <team> --identifier <id> --key <private-key> [--flags <n>] <file>\n"
    "       codesign adhoc --identifier <id> [--team <team>] <file>\n"
    "       codesign remove <file>\n"
    "       codesign show <file>\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int fail(const plat::Error& error) {
    std::fprintf(stderr, "codesign: %s\n", error.debugDescription().c_str());
    return 1;
}

// Options "--name value" followed by exactly one operand.
struct Arguments {
    std::map<std::string, std::string> options;
    std::string file;
};

// Walks argv from index first. Each "--name" must be in allowed, must have a following argument
// and may appear only once; otherwise the result is false. The next argument is taken whole as the
// value, so "--team --key" stores "--key" as the team. Any argument not starting with "--" is an
// operand, and exactly one must be left: "sign --team T a b" fails with two operands.
bool parseArguments(int argc, char** argv, int first, const std::vector<std::string_view>& allowed,
                    Arguments& out) {
    std::vector<std::string> operands;
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--")) {
            const std::string name(arg.substr(2));
            bool known = false;
            for (auto a : allowed)
                known = known || a == name;
            if (!known || i + 1 >= argc || out.options.contains(name)) return false;
            out.options[name] = argv[++i];
        } else {
            operands.emplace_back(arg);
        }
    }
    if (operands.size() != 1) return false;
    out.file = operands[0];
    return true;
}

const char* stateName(id::SignatureState state) {
    switch (state) {
    case id::SignatureState::none:
        return "none";
    case id::SignatureState::malformed:
        return "malformed";
    case id::SignatureState::broken:
        return "broken";
    case id::SignatureState::intact:
        return "intact";
    }
    // Reached only for a value outside the four named states, such as an integer cast to
    // SignatureState.
    return "?";
}

// Prints the block's fields only when inspectSignature found a block. The status line from
// signingInfoFor is printed in every case, so an unsigned file still shows a status.
int show(const std::string& file) {
    auto signature = id::inspectSignature(file);
    if (!signature) return fail(signature.error());
    std::printf("state: %s\n", stateName(signature->state));
    if (const auto& block = signature->block) {
        std::printf("team: %s\nidentifier: %s\nflags: 0x%x\npublic-key: %s\n", block->teamIdentifier.c_str(),
                    block->signingIdentifier.c_str(), block->flags,
                    plat::hexEncode(block->publicKey).c_str());
    }
    std::printf("status: 0x%x\n", id::signingInfoFor(*signature).status);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }

    if (command == "generate-key") {
        if (argc != 4) return usage();
        auto key = id::SigningKey::generate();
        if (!key) return fail(key.error());
        if (auto r = key->save(argv[2], argv[3]); !r) return fail(r.error());
        return 0;
    }
    if (command == "remove" || command == "show") {
        if (argc != 3) return usage();
        if (command == "show") return show(argv[2]);
        auto removed = id::removeSignature(argv[2]);
        if (!removed) return fail(removed.error());
        // A file with no signature still exits with 0; only the note on standard error marks the
        // difference.
        if (!*removed) std::fprintf(stderr, "codesign: %s has no signature\n", argv[2]);
        return 0;
    }
    if (command == "sign" || command == "adhoc") {
        Arguments args;
        const bool adhoc = command == "adhoc";
        const std::vector<std::string_view> allowed =
            adhoc ? std::vector<std::string_view>{"team", "identifier"}
                  : std::vector<std::string_view>{"team", "identifier", "key", "flags"};
        // identifier is required by both commands. team and key are checked later, and only for
        // sign.
        if (!parseArguments(argc, argv, 2, allowed, args) || !args.options.contains("identifier"))
            return usage();
        id::SigningRequest request;
        request.signingIdentifier = args.options["identifier"];
        // adhoc may leave team out, and the request then carries an empty team identifier.
        request.teamIdentifier = args.options.contains("team") ? args.options["team"] : "";
        if (adhoc) {
            if (auto r = id::signFileAdHoc(args.file, request); !r) return fail(r.error());
            return 0;
        }
        if (!args.options.contains("team") || !args.options.contains("key")) return usage();
        if (args.options.contains("flags")) {
            char* end = nullptr;
            const std::string& text = args.options["flags"];
            // Base 0 accepts decimal, 0x-prefixed hex or leading-zero octal, so "--flags 16" and
            // "--flags 0x10" give the same value. Empty text, trailing characters or a value above
            // 32 bits is a usage error, status 2, not a failure.
            const unsigned long flags = std::strtoul(text.c_str(), &end, 0);
            if (text.empty() || *end != '\0' || flags > 0xffffffffUL) return usage();
            request.flags = static_cast<std::uint32_t>(flags);
        }
        // The key file is read only after every option has been checked, so a bad command line
        // never touches the key.
        auto key = id::SigningKey::load(args.options["key"]);
        if (!key) return fail(key.error());
        if (auto r = id::signFile(args.file, request, *key); !r) return fail(r.error());
        return 0;
    }
    return usage();
}
