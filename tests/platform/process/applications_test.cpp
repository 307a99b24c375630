#include "platform/process/applications.hpp"

#include <csignal>

#include "platform/process/process_support.hpp"

namespace {

using namespace process_test;

std::string infoPlist(std::string_view identifierEntry) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>process-peer</string>
)") + std::string(identifierEntry) +
           "\n</dict>\n</plist>\n";
}

std::string identifierEntry(std::string_view identifier) {
    return "\t<key>CFBundleIdentifier</key>\n\t<string>" + std::string(identifier) + "</string>";
}

// Installs process-peer as the executable of a bundle under the machine
// root; returns the bundle's macOS path.
std::string installBundle(const PeerMachine& machine, const std::string& macBundle,
                          const std::string& plist) {
    const fs::path bundle = machine / macBundle.substr(1);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(kPeer, bundle / "Contents/MacOS/process-peer");
    std::ofstream(bundle / "Contents/Info.plist") << plist;
    return macBundle;
}

class Running {
  public:
    explicit Running(pp::Command command) : child_(pp::spawn(command)) {
        EXPECT_TRUE(child_.ok()) << child_.error().debugDescription();
    }
    ~Running() {
        if (child_.ok()) (void)child_->kill();
    }
    pid_t pid() const { return child_->pid(); }
    std::uint64_t startTime() const { return child_->startTime(); }

  private:
    plat::Result<pp::Child> child_;
};

TEST(RunningApplications, FoundByTheirBundlesIdentifier) {
    PeerMachine machine;
    const auto app =
        installBundle(machine, "/Applications/Peer.app", infoPlist(identifierEntry("com.example.peer")));
    const auto appex = installBundle(machine, "/Applications/Peer.app/Contents/PlugIns/Part.appex",
                                     infoPlist(identifierEntry("com.example.peer.part")));
    const auto anonymous = installBundle(machine, "/Applications/Anonymous.app", infoPlist(""));
    const auto wrongType =
        installBundle(machine, "/Applications/Number.app",
                      infoPlist("\t<key>CFBundleIdentifier</key>\n\t<integer>7</integer>"));
    const auto broken = installBundle(machine, "/Applications/Broken.app", "<plist><dict><key>x</key>");
    const auto folder =
        installBundle(machine, "/Applications/Folder", infoPlist(identifierEntry("com.example.peer")));

    Running first({app + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt});
    Running second({app + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt});
    Running part({appex + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt});
    Running others[] = {
        Running({anonymous + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt}),
        Running({wrongType + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt}),
        Running({broken + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt}),
        Running({folder + "/Contents/MacOS/process-peer", {"pause"}, std::nullopt}),
    };
    // The same bundle run for another machine root is not this machine's.
    cantovela::testing::TempDir other("other-machine");
    Running elsewhere({app + "/Contents/MacOS/process-peer",
                       {"pause"},
                       std::vector<std::string>{"MACHINE_ROOT=" + other.path().string()}});

    auto peers = pp::runningApplications("com.example.peer");
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].pid, std::min(first.pid(), second.pid()));
    EXPECT_EQ(peers[1].pid, std::max(first.pid(), second.pid()));
    for (const auto& p : peers) {
        EXPECT_EQ(p.bundleIdentifier, "com.example.peer");
        EXPECT_EQ(p.bundle, machine / "Applications/Peer.app");
        EXPECT_EQ(p.executable, machine / "Applications/Peer.app/Contents/MacOS/process-peer");
        EXPECT_EQ(p.startTime, (p.pid == first.pid() ? first : second).startTime());
    }

    auto parts = pp::runningApplications("com.example.peer.part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].pid, part.pid());
    EXPECT_EQ(parts[0].bundle, machine / "Applications/Peer.app/Contents/PlugIns/Part.appex");

    for (const char* missing : {"COM.EXAMPLE.PEER", "com.example", "", "7"})
        EXPECT_TRUE(pp::runningApplications(missing).empty()) << missing;
}

TEST(RunningApplications, BundleOfAnExecutable) {
    struct Case {
        const char* executable;
        const char* bundle; // nullptr: none
    };
    for (const Case c : {
             Case{"/A/Peer.app/Contents/MacOS/peer", "/A/Peer.app"},
             Case{"/A/Part.appex/Contents/MacOS/part", "/A/Part.appex"},
             Case{"/A/Peer.app/Contents/MacOS/Helper.app/Contents/MacOS/h",
                  "/A/Peer.app/Contents/MacOS/Helper.app"},
             Case{"/A/Peer.app/peer", nullptr},
             Case{"/A/Peer.app/Contents/peer", nullptr},
             Case{"/A/Peer/Contents/MacOS/peer", nullptr},
             Case{"/A/Peer.saver/Contents/MacOS/peer", nullptr},
             Case{"/A/.app/Contents/MacOS/peer", nullptr},
             Case{"/A/Peer.app/Contents/MacOS/", nullptr},
             Case{"peer", nullptr},
         }) {
        const auto bundle = pp::bundleOfExecutable(c.executable);
        if (c.bundle) {
            ASSERT_TRUE(bundle.has_value()) << c.executable;
            EXPECT_EQ(*bundle, fs::path(c.bundle));
        } else {
            EXPECT_FALSE(bundle.has_value()) << c.executable << " gave " << bundle->string();
        }
    }
}

} // namespace
