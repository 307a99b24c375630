// Cost of one code-signature check of a running process: the first check of
// an executable (hashing it whole) and repeated checks of the same unchanged
// executable (served from the signature cache).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "native-runtime/peer-identity/peer_identity.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/identity/trust_store.hpp"

namespace fs = std::filesystem;
namespace pi = cantovela::peer_identity;

namespace {

const char* const kOwnIdentifier = "com.orelin.Cantovela.bench.identity_bench";

// A machine root whose trust store holds the development key, so the check
// runs its full path and passes.
struct TrustedMachine {
    fs::path root;
    TrustedMachine() {
        std::string tmpl = (fs::temp_directory_path() / "identity-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        ::setenv("MACHINE_ROOT", root.c_str(), 1);
        auto folder = plat::identity::trustStoreTeamFolder(cantovela::build::TEAM_ID);
        if (!folder) std::abort();
        fs::create_directories(*folder);
        fs::copy_file(CANTOVELA_SIGNING_PUBLIC_KEY, *folder / "development.pem");
    }
    ~TrustedMachine() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

TrustedMachine& machine() {
    static TrustedMachine m;
    return m;
}

void check(benchmark::State& state, bool withToken, bool cached) {
    machine();
    auto token = plat::identity::auditTokenForPid(::getpid());
    if (!token) {
        state.SkipWithError("no audit token");
        return;
    }
    const auto bytes = token->bytes();
    const std::uint8_t* tokenBytes = withToken ? bytes.data() : nullptr;
    if (pi::check_signing_identity_for_team(::getpid(), tokenBytes, kOwnIdentifier,
                                            cantovela::build::TEAM_ID) != 0) {
        state.SkipWithError("this program's signature does not pass");
        return;
    }
    struct stat st {};
    ::stat("/proc/self/exe", &st);
    for (auto _ : state) {
        if (!cached) plat::identity::clearSignatureCache();
        benchmark::DoNotOptimize(pi::check_signing_identity_for_team(::getpid(), tokenBytes, kOwnIdentifier,
                                                                     cantovela::build::TEAM_ID));
    }
    state.counters["executable_bytes"] = static_cast<double>(st.st_size);
    if (!cached) state.SetBytesProcessed(state.iterations() * st.st_size);
}

void BM_CheckSigningIdentityFirst(benchmark::State& state) {
    check(state, true, false);
}
void BM_CheckSigningIdentityCached(benchmark::State& state) {
    check(state, true, true);
}
void BM_CheckSigningIdentityCachedNoToken(benchmark::State& state) {
    check(state, false, true);
}

} // namespace

BENCHMARK(BM_CheckSigningIdentityFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSigningIdentityCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckSigningIdentityCachedNoToken)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
