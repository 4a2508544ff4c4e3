// INFO against a running server: selectors, section order, the KWP3
// verbatim form, and fields that reflect the server's state.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

using keldotest::Show;

namespace {

// Each test calls StartServer itself, which lets it pass its own configuration lines, such as "hz
// 20".
class DispatchInfoTest : public keldotest::ServerTest {};

// Takes the reply's raw bytes by length, without the quoting and escaping that Show adds. A null
// reply reads as empty text.
std::string infoText(const keldotest::ReplyPtr &r) { return r ? std::string(r->str, r->len) : std::string(); }

// The "# Name" header lines in order.
std::vector<std::string> headers(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find("# ", pos)) != std::string::npos) {
        // A "# " counts only at the start of the text or right after a newline, so one inside a
        // field's value is not taken for a header.
        if (pos == 0 || text[pos - 1] == '\n') {
            size_t end = text.find("\r\n", pos);
            // Drops the two characters of "# " and stops before the CR: "# CPU\r\n" yields "CPU".
            out.push_back(text.substr(pos + 2, end - pos - 2));
        }
        pos += 2;
    }
    return out;
}

TEST_F(DispatchInfoTest, SelectorsAndOrder) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    const std::vector<std::string> def = {"Server",      "Clients", "Memory",     "Persistence",
                                          "Stats",       "Replication", "CPU",    "Modules",
                                          "Errorstats",  "Cluster", "Keyspace"};
    std::vector<std::string> all = def;
    // Index 8 is the place between Modules and Errorstats. Commandstats is the one section that
    // plain INFO leaves out and "all" adds.
    all.insert(all.begin() + 8, "Commandstats");
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO"))), def);
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO default"))), def);
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO ALL"))), all);
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO everything"))), all);
    // One section can be asked for by name in any letter case. An unknown name gives empty text,
    // not an error, while a second argument is a syntax error.
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO modules"))), (std::vector<std::string>{"Modules"}));
    EXPECT_EQ(headers(infoText(Cmd(c, "INFO CpU"))), (std::vector<std::string>{"CPU"}));
    EXPECT_EQ(infoText(Cmd(c, "INFO nosuchsection")), "");
    EXPECT_EQ(Show(Cmd(c, "INFO a b").get()), "-ERR syntax error");

    // Sections are separated by one empty line; every line ends in CR LF.
    std::string text = infoText(Cmd(c, "INFO"));
    EXPECT_EQ(text.rfind("# Server\r\nkeldo_version:", 0), 0u);
    EXPECT_NE(text.find("\r\n\r\n# Clients\r\n"), std::string::npos);
    // The blank line between sections is CR LF CR LF, so two adjacent LFs would mean a line ending
    // without its CR.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    // These 12 characters are the whole last section: with no keys, the header stands alone and
    // nothing follows it.
    EXPECT_EQ(text.substr(text.size() - 12), "# Keyspace\r\n");
}

TEST_F(DispatchInfoTest, FieldsReflectTheServer) {
    ASSERT_TRUE(StartServer({"hz 20"}));
    auto c = Connect();
    std::string text = infoText(Cmd(c, "INFO server"));
    // The port and the configuration path differ between runs, so those two fields are built from
    // the running server.
    for (const std::string &field :
         {std::string("keldo_mode:standalone\r\n"), std::string("arch_bits:64\r\n"),
          std::string("multiplexing_api:epoll\r\n"), std::string("atomicvar_api:c11-builtin\r\n"),
          std::string("gcc_version:4.2.1\r\n"), std::string("process_supervised:no\r\n"),
          "tcp_port:" + std::to_string(server().port()) + "\r\n", std::string("hz:20\r\n"),
          std::string("configured_hz:20\r\n"), "config_file:" + server().path("keldo.conf") + "\r\n"}) {
        EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
    }
    text = infoText(Cmd(c, "INFO clients"));
    // Only c is connected now; the start-up probe shows up in the total of connections received
    // further down, not here.
    EXPECT_NE(text.find("connected_clients:1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("maxclients:10000\r\n"), std::string::npos) << text;
    text = infoText(Cmd(c, "INFO memory"));
    EXPECT_NE(text.find("mem_allocator:libc\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("maxmemory_policy:noeviction\r\n"), std::string::npos) << text;
    text = infoText(Cmd(c, "INFO replication"));
    // Matching three fields as one string also pins their order and that nothing stands between
    // them.
    EXPECT_NE(text.find("role:master\r\nconnected_slaves:0\r\nmaster_failover_state:no-failover\r\n"),
              std::string::npos)
        << text;
    text = infoText(Cmd(c, "INFO stats"));
    // The harness's start-up probe is a connection too.
    EXPECT_NE(text.find("total_connections_received:2\r\n"), std::string::npos) << text;
    text = infoText(Cmd(c, "INFO cluster"));
    EXPECT_EQ(text, "# Cluster\r\ncluster_enabled:0\r\n");
    text = infoText(Cmd(c, "INFO persistence"));
    EXPECT_NE(text.find("loading:0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ksf_last_bgsave_status:ok\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ksf_current_bgsave_time_sec:-1\r\n"), std::string::npos) << text;
    text = infoText(Cmd(c, "INFO cpu"));
    EXPECT_NE(text.find("used_cpu_sys:"), std::string::npos) << text;

    // Commands counted so far: INFO itself, run 8 times before this one.
    text = infoText(Cmd(c, "INFO commandstats"));
    // The eight are server, clients, memory, replication, stats, cluster, persistence and cpu; the
    // running call is not in its own figures yet. Another INFO added above must raise this number.
    EXPECT_NE(text.find("cmdstat_info:calls=8,"), std::string::npos) << text;
}

TEST_F(DispatchInfoTest, KeyspaceAndChanges) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    EXPECT_EQ(infoText(Cmd(c, "INFO keyspace")), "# Keyspace\r\n");
    // Reads the counter by skipping the 28 characters of the field name and colon; stoll stops at
    // the CR. A missing field gives -1.
    auto changes = [&]() {
        std::string text = infoText(Cmd(c, "INFO persistence"));
        size_t pos = text.find("ksf_changes_since_last_save:");
        return pos == std::string::npos ? -1 : std::stoll(text.substr(pos + 28));
    };
    long long before = changes();
    EXPECT_EQ(Show(Cmd(c, "SET a 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET b 2 EX 1000").get()), "+OK");
    // A failed command changes nothing.
    EXPECT_EQ(Show(Cmd(c, "SET b 2 EX notanumber").get()).substr(0, 5), "-ERR ");
    // Measured against the earlier reading, so the start value does not matter. The two good SETs
    // add one each, and the expiry on b adds nothing more.
    EXPECT_EQ(changes(), before + 2);
    EXPECT_EQ(Show(Cmd(c, "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET c 3").get()), "+OK");
    std::string text = infoText(Cmd(c, "INFO keyspace"));
    // Database 0 is still listed after SELECT 3. It holds a and b, of which only b expires; the
    // average TTL is left open because it runs down with time.
    EXPECT_EQ(text.rfind("# Keyspace\r\ndb0:keys=2,expires=1,avg_ttl=", 0), 0u) << text;
    EXPECT_NE(text.find("\r\ndb3:keys=1,expires=0,avg_ttl=0\r\n"), std::string::npos) << text;
    text = infoText(Cmd(c, "INFO commandstats"));
    // The four calls are a, b, the refused b and c. The refused one counts both as a call and as a
    // failed call, although it changed no data.
    EXPECT_NE(text.find("cmdstat_set:calls=4,"), std::string::npos) << text;
    EXPECT_NE(text.find("failed_calls=1"), std::string::npos) << text;
}

// The client cron notices a big query buffer within a few timer runs.
TEST_F(DispatchInfoTest, ClientCronTracksInputBuffers) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    // 20000 bytes lie above the 16384 waited for below, a size the short INFO requests of c do not
    // come near.
    std::string payload(20000, 'x');
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nECHO\r\n$20000\r\n" + payload + "\r\n"));
    std::string reply;
    // The 10 extra bytes are the 8 of "$20000\r\n" and the closing CR LF.
    ASSERT_TRUE(raw->ReadExact(20000 + 10, &reply));
    auto c = Connect();
    long long seen = 0;
    // The figure is refreshed by a timer and not by the request, so it is polled: up to 60 tries,
    // 50 ms apart, or about three seconds.
    for (int tries = 0; tries < 60 && seen < 16384; tries++) {
        std::string text = infoText(Cmd(c, "INFO clients"));
        size_t pos = text.find("client_recent_max_input_buffer:");
        ASSERT_NE(pos, std::string::npos) << text;
        // 31 is the length of the field name with its colon.
        seen = std::stoll(text.substr(pos + 31));
        if (seen < 16384) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(seen, 16384);
}

TEST_F(DispatchInfoTest, BulkInKwp2) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nINFO\r\n$7\r\ncluster\r\n"));
    const std::string body = "# Cluster\r\ncluster_enabled:0\r\n";
    // No HELLO was sent, so the text must come as a plain bulk string without a "txt:" prefix. The
    // body is 11 + 19 bytes, which makes the header "$30".
    EXPECT_TRUE(raw->Expect("$" + std::to_string(body.size()) + "\r\n" + body + "\r\n"));
}

} // namespace
