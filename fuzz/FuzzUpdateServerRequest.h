// Fuzz entry for the update server's request side: arbitrary bytes as a client's request (request
// line, URL, query and headers), read by the server's HTTP daemon and answered from a catalogue.
#pragma once

#include "SampleCatalogue.h"
#include "ScopedTempDir.h"
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace fuzzrequest {

// One server for the whole run, over a small catalogue: a model with builds, its firmware id
// and token, and a recovery table.
class CatalogueServer {
  public:
    CatalogueServer() {
        const std::filesystem::path root = scratch_.path();
        testsupport::addBuild(root, "40F5849A", 1234, "2.11.4", 96);
        testsupport::addBuild(root, "40F5849A", 1240, "2.12.0", 96);
        testsupport::writeText(root / "40F5849A" / "firmware", "CVN-HUB-7\n");
        testsupport::writeText(root / "40F5849A" / "token",
                               "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n");
        testsupport::writeText(root / "recovery",
                               "00000001 ABCDEF01 00000002 FFFFFFFF 40F5849A 1240\n");
        log_ = fopen("/dev/null", "w"); // every request is logged: the log's escaping runs too
        updateserver::ServerConfig config;
        config.catalogue = root.string();
        config.port = 0;
        config.log = log_;
        config.maxConnections = 1000;
        config.maxConnectionsPerClient = 1000; // a closing connection may still count a moment
        // The daemon keeps a half-closed connection with an unfinished request until the request
        // deadline cuts it: a short one keeps such inputs from slowing the run down.
        config.requestDeadline = std::chrono::milliseconds(100);
        std::string error;
        if (!server_.start(config, error)) {
            throw std::runtime_error("update server: " + error);
        }
    }
    ~CatalogueServer() {
        server_.stop();
        if (log_) {
            fclose(log_);
        }
    }
    updateserver::UpdateServer& server() { return server_; }

  private:
    ScopedTempDir scratch_;
    FILE* log_ = nullptr;
    updateserver::UpdateServer server_;
};

// The kernel's view of the loopback connections on port, both ends: state and queued bytes as
// /proc/net/tcp has them (state 01 established, 08 close-wait; tx and rx queues in hexadecimal).
// For a connection the server neither answered nor closed, this tells who holds what.
inline std::string tcpStateOf(uint16_t port) {
    std::string text;
    FILE* table = fopen("/proc/net/tcp", "r");
    char line[512];
    while (table && fgets(line, sizeof line, table)) {
        unsigned local = 0, remote = 0, state = 0;
        char queues[40] = "";
        if (sscanf(line, " %*d: %*8x:%x %*8x:%x %x %39s", &local, &remote, &state, queues) == 4 &&
            (local == port || remote == port)) {
            char entry[120];
            snprintf(entry, sizeof entry, " [%u->%u state %02X tx:rx %s]", local, remote, state,
                     queues);
            text += entry;
        }
    }
    if (table) {
        fclose(table);
    }
    return text;
}

// Everything the server sends on a loopback connection, accepted as any client's is, whose client
// sent request and then stopped sending; nullopt when it neither answered nor closed within
// timeoutMs, with the connection's TCP state in stall.
inline std::optional<std::string> exchange(updateserver::UpdateServer& server,
                                           const std::string& request, std::string& stall,
                                           int timeoutMs = 10000) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 ||
        connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (client >= 0) {
            close(client);
        }
        throw std::runtime_error("cannot connect to the update server");
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break; // the server may close before it has read everything
        }
        sent += static_cast<size_t>(n);
    }
    // The daemon waits on edges: an end of input that arrives with the request's last bytes goes
    // unseen until the request deadline. So the end comes once the daemon had a moment to read.
    pollfd answered{client, POLLIN, 0};
    poll(&answered, 1, 1);
    shutdown(client, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd ready{client, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) {
            sockaddr_in own{};
            socklen_t length = sizeof own;
            getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
            stall = "after " + std::to_string(reply.size()) + " bytes;" +
                    tcpStateOf(ntohs(own.sin_port));
            close(client);
            return std::nullopt;
        }
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(client);
    return reply;
}

} // namespace fuzzrequest

// The method of the first request as the daemon reads it. Empty lines before the request line
// are skipped, and the daemon takes lines as C text: one that starts with a NUL byte is empty
// too, and a NUL byte ends the method ("GET\0\0 /cgi/u" is a GET for it).
inline std::string firstMethod(const std::string& request) {
    size_t at = 0;
    for (;;) {
        at = request.find_first_not_of("\r\n", at);
        if (at == std::string::npos) {
            return {};
        }
        if (request[at] != '\0') {
            break;
        }
        at = request.find('\n', at);
    }
    const size_t end = request.find(' ', at);
    return end == std::string::npos ? "" : std::string(request.substr(at, end - at).c_str());
}

// The input is the request as sent. The server must answer with an HTTP status line or close; a
// 200 goes only to a GET, and its body starts with "ok" (or is the metrics text).
inline std::string fuzzUpdateServerRequest(const uint8_t* data, size_t size) {
    static fuzzrequest::CatalogueServer catalogue;
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string stall;
    const auto reply = fuzzrequest::exchange(catalogue.server(), request, stall);
    if (!reply) {
        return "the server neither answered nor closed the connection, " + stall;
    }
    if (reply->empty()) {
        return {};
    }
    if (reply->size() < 12 || !reply->starts_with("HTTP/1.") || (*reply)[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>((*reply)[9]))) {
        return "the reply does not start with a status line";
    }
    if (reply->compare(9, 3, "200") == 0) {
        const size_t body = reply->find("\r\n\r\n");
        if (firstMethod(request) != "GET") {
            return "a request other than GET was answered 200";
        }
        // The protocol's replies start with "ok"; /metrics answers with the Prometheus text.
        if (body == std::string::npos || (reply->compare(body + 4, 2, "ok") != 0 &&
                                          reply->compare(body + 4, 7, "# HELP ") != 0)) {
            return "a 200 reply whose body is neither the protocol's nor the metrics";
        }
    }
    return {};
}
