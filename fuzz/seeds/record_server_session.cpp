// Records seed inputs from a real Updater-to-update-server session: the client's requests as
// they go out (fuzz_update_server_request) and the server's replies (fuzz_server_replies).
// Usage: record_server_session OUTDIR; writes OUTDIR/<target>/<name>.
#include "SampleCatalogue.h"
#include "ScriptedHttpServer.h"
#include "ServerCommClass.h"
#include "UpdateServer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Parameters = std::map<std::string, std::string>;

void save(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// The operations of an update session, as ServerCommClass sends them, with the reply selector of
// fuzz_server_replies for each.
struct Operation {
    const char* name;
    char selector;
    Parameters parameters;
};

std::vector<Operation> session(const std::string& serial) {
    return {
        {"hi", 0, {{"op", "hi"}, {"rv", "2"}}},
        {"qu", 1, {{"op", "qu"}, {"sn", serial}}},
        {"builds", 2, {{"op", "builds"}, {"sn", serial}}},
        {"bird",
         3,
         {{"op", "bird"},
          {"sn", serial},
          {"fw", "CVN-HUB-7"},
          {"bld", "1240"},
          {"no_cal", "false"}}},
        {"ent_jwt", 4, {{"op", "ent_jwt"}, {"sn", serial}, {"json", "false"}}},
        {"fix",
         5,
         {{"op", "fix"}, {"fp", "00000001 ABCDEF01 00000002 FFFFFFFF"}, {"brief", "true"}}},
    };
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path catalogue = fs::temp_directory_path() / "record-server-session";
    fs::remove_all(catalogue);
    testsupport::addBuild(catalogue, "40F5849A", 1234, "2.11.4", 96);
    testsupport::addBuild(catalogue, "40F5849A", 1240, "2.12.0", 96);
    testsupport::addBuild(catalogue, "40F5849A", 1250, "2.12.0-rc1", 96);
    testsupport::writeText(catalogue / "40F5849A" / "firmware", "CVN-HUB-7\n");
    testsupport::writeText(catalogue / "40F5849A" / "token",
                           "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n");
    testsupport::writeText(catalogue / "recovery",
                           "# chip fingerprint, serial, build\n"
                           "00000001 ABCDEF01 00000002 FFFFFFFF 40F5849A 1240\n");

    updateserver::UpdateServer server;
    updateserver::ServerConfig config;
    config.catalogue = catalogue.string();
    config.port = 0;
    config.log = nullptr;
    std::string error;
    if (!server.start(config, error)) {
        fprintf(stderr, "record_server_session: %s\n", error.c_str());
        return 1;
    }
    const ServerCommClass client;
    const fs::path replies = out / "fuzz_server_replies";
    int count = 0;
    for (const std::string serial : {"40F5849A", "0000000A"}) {
        for (const Operation& operation : session(serial)) {
            const ServerResponse response = client.httpGet(server.url(), operation.parameters);
            const char selector = static_cast<char>(
                response.status == 200 ? operation.selector : 0xF0 + operation.selector);
            save(replies, std::string(operation.name) + "_" + std::to_string(++count),
                 selector + response.body);
        }
    }
    server.stop();

    // The same requests as they leave the client, headers and all.
    testsupport::ScriptedHttpServer capture({testsupport::httpReply(200, "ok\n")});
    for (const Operation& operation : session("40F5849A")) {
        (void)client.httpGet(capture.url(), operation.parameters);
    }
    count = 0;
    for (const std::string& request : capture.requests()) {
        save(out / "fuzz_update_server_request", "request_" + std::to_string(++count), request);
    }
    fs::remove_all(catalogue);
    return 0;
}
