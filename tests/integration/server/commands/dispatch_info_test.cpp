// INFO against a running server: selectors, section order, the KWP3
// verbatim form, and fields that reflect the server's state.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

using keldotest::ReplyText;
using keldotest::Show;

namespace {

// Each test starts a fresh server, sends INFO with some selector and compares the text with what
// the test itself did to that server. Some tests look for single lines, others split the text into
// section headers and field names and compare the whole order. The counters start at zero with the
// server and INFO is itself a counted command, so the number and order of commands inside a test
// are part of what it expects. Checks that depend on the server's timer poll until a bound instead
// of reading once.
class DispatchInfoTest : public keldotest::ServerTest {};

// The "# Name" header lines in order.
std::vector<std::string> headers(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find("# ", pos)) != std::string::npos) {
        // A "# " in the middle of a line, for instance inside a value, is not a header; only one
        // at the start of the text or after a line feed is.
        if (pos == 0 || text[pos - 1] == '\n') {
            size_t end = text.find("\r\n", pos);
            out.push_back(text.substr(pos + 2, end - pos - 2));
        }
        // Moving past the match is what lets the loop end; otherwise the same position would be
        // found again.
        pos += 2;
    }
    return out;
}

TEST_F(DispatchInfoTest, SelectorsAndOrder) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    const std::vector<std::string> def = {"Server",     "Clients",     "Memory",  "Persistence",
                                          "Stats",      "Replication", "CPU",     "Modules",
                                          "Errorstats", "Cluster",     "Keyspace"};
    std::vector<std::string> all = def;
    // Index 8 lies between Modules (7) and Errorstats (8), which moves down one place.
    // Commandstats is the only section that plain INFO leaves out.
    all.insert(all.begin() + 8, "Commandstats");
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO"))), def);
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO default"))), def);
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO ALL"))), all);
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO everything"))), all);
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO modules"))), (std::vector<std::string>{"Modules"}));
    // Selectors match in any letter case, while the header keeps its own spelling.
    EXPECT_EQ(headers(ReplyText(Cmd(c, "INFO CpU"))), (std::vector<std::string>{"CPU"}));
    // An unknown section gives an empty text, not an error; only a second selector is refused.
    EXPECT_EQ(ReplyText(Cmd(c, "INFO nosuchsection")), "");
    EXPECT_EQ(Show(Cmd(c, "INFO a b").get()), "-ERR syntax error");

    // Sections are separated by one empty line; every line ends in CR LF.
    std::string text = ReplyText(Cmd(c, "INFO"));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("# Server\r\nkeldo_version:", 0), 0u);
    EXPECT_NE(text.find("\r\n\r\n# Clients\r\n"), std::string::npos);
    // An empty line is CR LF too, so two line feeds in a row would mean that a bare LF got in.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    // The header with its CR LF is 12 bytes. The database is empty, so no db rows follow, and the
    // last section has no blank line after it.
    EXPECT_EQ(text.substr(text.size() - 12), "# Keyspace\r\n");
}

TEST_F(DispatchInfoTest, FieldsReflectTheServer) {
    ASSERT_TRUE(StartServer({"hz 20"}));
    auto c = Connect();
    std::string text = ReplyText(Cmd(c, "INFO server"));
    // The port and the config path differ from run to run, so they are taken from the running
    // server. hz is set to 20 above, so both hz fields must show the configured value.
    for (const std::string &field :
         {std::string("keldo_mode:standalone\r\n"), std::string("arch_bits:64\r\n"),
          std::string("multiplexing_api:epoll\r\n"), std::string("atomicvar_api:c11-builtin\r\n"),
          std::string("process_supervised:no\r\n"),
          "tcp_port:" + std::to_string(server().port()) + "\r\n", std::string("hz:20\r\n"),
          std::string("configured_hz:20\r\n"), "config_file:" + server().path("keldo.conf") + "\r\n"}) {
        EXPECT_NE(text.find(field), std::string::npos) << field << " in " << text;
    }
    text = ReplyText(Cmd(c, "INFO clients"));
    // Only c is connected now, although the total further down counts 2 connections received.
    EXPECT_NE(text.find("connected_clients:1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("maxclients:10000\r\n"), std::string::npos) << text;
    text = ReplyText(Cmd(c, "INFO memory"));
    EXPECT_NE(text.find("mem_allocator:libc\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("maxmemory_policy:noeviction\r\n"), std::string::npos) << text;
    text = ReplyText(Cmd(c, "INFO replication"));
    // The three lines are searched as one string, which also checks that they follow each other in
    // this order.
    EXPECT_NE(text.find("role:master\r\nconnected_slaves:0\r\nmaster_failover_state:no-failover\r\n"),
              std::string::npos)
        << text;
    text = ReplyText(Cmd(c, "INFO stats"));
    // The harness's start-up probe is a connection too.
    EXPECT_NE(text.find("total_connections_received:2\r\n"), std::string::npos) << text;
    text = ReplyText(Cmd(c, "INFO cluster"));
    EXPECT_EQ(text, "# Cluster\r\ncluster_enabled:0\r\n");
    text = ReplyText(Cmd(c, "INFO persistence"));
    EXPECT_NE(text.find("loading:0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ksf_last_bgsave_status:ok\r\n"), std::string::npos) << text;
    // With no background save running, the field holds -1 and not 0.
    EXPECT_NE(text.find("ksf_current_bgsave_time_sec:-1\r\n"), std::string::npos) << text;
    text = ReplyText(Cmd(c, "INFO cpu"));
    EXPECT_NE(text.find("used_cpu_sys:"), std::string::npos) << text;

    // Commands counted so far: INFO itself, run 8 times before this one.
    text = ReplyText(Cmd(c, "INFO commandstats"));
    // The eight are server, clients, memory, replication, stats, cluster, persistence and cpu. A
    // command is counted only after it has finished, so this INFO does not see itself. Adding an
    // INFO call above means raising the number.
    EXPECT_NE(text.find("cmdstat_info:calls=8,"), std::string::npos) << text;
}

TEST_F(DispatchInfoTest, KeyspaceAndChanges) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    EXPECT_EQ(ReplyText(Cmd(c, "INFO keyspace")), "# Keyspace\r\n");
    // The counter is read through INFO each time and compared with a starting value, so the test
    // does not rely on that value being 0.
    auto changes = [&]() {
        return keldotest::InfoField(ReplyText(Cmd(c, "INFO persistence")), "ksf_changes_since_last_save");
    };
    long long before = changes();
    EXPECT_EQ(Show(Cmd(c, "SET a 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET b 2 EX 1000").get()), "+OK");
    // A failed command changes nothing.
    EXPECT_EQ(Show(Cmd(c, "SET b 2 EX notanumber").get()).substr(0, 5), "-ERR ");
    // Only the two successful SETs count. The reads through INFO in between leave the counter
    // alone.
    EXPECT_EQ(changes(), before + 2);
    EXPECT_EQ(Show(Cmd(c, "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET c 3").get()), "+OK");
    std::string text = ReplyText(Cmd(c, "INFO keyspace"));
    // db0 holds a and b, and only b has an expiry. The average TTL depends on timing, so the match
    // stops before its value.
    EXPECT_EQ(text.rfind("# Keyspace\r\ndb0:keys=2,expires=1,avg_ttl=", 0), 0u) << text;
    // c was written after SELECT 3, so it gets a row of its own. No key there expires, so the
    // average is exactly 0.
    EXPECT_NE(text.find("\r\ndb3:keys=1,expires=0,avg_ttl=0\r\n"), std::string::npos) << text;
    text = ReplyText(Cmd(c, "INFO commandstats"));
    // The calls are a, b, the failed b and c. A SET that fails while running counts in both calls
    // and failed_calls, unlike one turned away for its argument count, which never reaches calls.
    EXPECT_NE(text.find("cmdstat_set:calls=4,"), std::string::npos) << text;
    EXPECT_NE(text.find("failed_calls=1"), std::string::npos) << text;
}

// The client cron notices a big query buffer within a few timer runs.
TEST_F(DispatchInfoTest, ClientCronTracksInputBuffers) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    std::string payload(20000, 'x');
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nECHO\r\n$20000\r\n" + payload + "\r\n"));
    std::string reply;
    // The 10 extra bytes are the reply's framing: 8 for "$20000" with its CR LF and 2 for the
    // closing CR LF. Reading all of it makes sure the server has handled the big request before
    // polling starts.
    ASSERT_TRUE(raw->ReadExact(20000 + 10, &reply));
    auto c = Connect();
    long long seen = 0;
    std::string text;
    keldotest::WaitUntil(
        [&] {
            text = ReplyText(Cmd(c, "INFO clients"));
            size_t pos = text.find("client_recent_max_input_buffer:");
            // A missing field ends the wait at once, and the assertion after the loop then reports
            // it instead of the test running into the time bound.
            if (pos == std::string::npos) return true;
            // 31 is the length of the field name with its colon. stoll stops at the CR after the
            // digits.
            seen = std::stoll(text.substr(pos + 31));
            // The limit sits below the 20000-byte payload, so the request is large enough to reach
            // it. raw stays open during the polling, so its client is still there for the cron to
            // look at.
            return seen >= 16384;
        },
        keldotest::kWaitBound, std::chrono::milliseconds(50));
    ASSERT_NE(text.find("client_recent_max_input_buffer:"), std::string::npos) << text;
    EXPECT_GE(seen, 16384);
}

TEST_F(DispatchInfoTest, BulkInKwp2) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nINFO\r\n$7\r\ncluster\r\n"));
    const std::string body = "# Cluster\r\ncluster_enabled:0\r\n";
    // The raw bytes show the reply's type, which a parsed reply's text would hide. The body is 30
    // bytes, so the frame starts with $30.
    EXPECT_TRUE(raw->Expect("$" + std::to_string(body.size()) + "\r\n" + body + "\r\n"));
}

// Every field of every section, in order, for a standalone master without
// the append-only file.
TEST_F(DispatchInfoTest, EverySectionHasItsFieldsInOrder) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    // This SET is what produces the db0 row and the cmdstat_set row expected below; without it
    // both sections would be empty.
    EXPECT_EQ(Show(Cmd(c, "SET k v").get()), "+OK");
    std::string text = ReplyText(Cmd(c, "INFO everything"));

    // Section name -> field names in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        // Every line, the last one included, must end in CR LF. This also keeps the next position
        // from being computed from npos.
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << pos;
        std::string line = text.substr(pos, end - pos);
        // The position moves on before either continue, so blank lines and headers cannot stall
        // the loop.
        pos = end + 2;
        if (line.empty()) continue;
        if (line.rfind("# ", 0) == 0) {
            got.push_back({line.substr(2), {}});
            continue;
        }
        // A field before the first header would have no section to go to, and back() on an empty
        // vector is undefined.
        ASSERT_FALSE(got.empty()) << line;
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        // Only the name up to the first colon is kept, since most values change from run to run.
        got.back().second.push_back(line.substr(0, colon));
    }

    using Fields = std::vector<std::string>;
    // A new, renamed or moved INFO field must be changed here too, because both names and order
    // are compared. Modules and Errorstats keep their headers with no fields: no module is loaded
    // and no command has failed. Commandstats lists only SET, because the INFO being read is not
    // counted yet.
    const std::vector<std::pair<std::string, Fields>> expected = {
        {"Server",
         {"keldo_version",
          "keldo_git_sha1",
          "keldo_git_dirty",
          "keldo_build_id",
          "keldo_mode",
          "os",
          "arch_bits",
          "monotonic_clock",
          "multiplexing_api",
          "atomicvar_api",
          "gcc_version",
          "process_id",
          "process_supervised",
          "run_id",
          "tcp_port",
          "server_time_usec",
          "uptime_in_seconds",
          "uptime_in_days",
          "hz",
          "configured_hz",
          "lru_clock",
          "executable",
          "config_file",
          "io_threads_active"}},
        {"Clients",
         {"connected_clients", "cluster_connections", "maxclients", "client_recent_max_input_buffer",
          "client_recent_max_output_buffer", "blocked_clients", "tracking_clients",
          "clients_in_timeout_table"}},
        {"Memory",
         {"used_memory",
          "used_memory_human",
          "used_memory_rss",
          "used_memory_rss_human",
          "used_memory_peak",
          "used_memory_peak_human",
          "used_memory_peak_perc",
          "used_memory_overhead",
          "used_memory_startup",
          "used_memory_dataset",
          "used_memory_dataset_perc",
          "allocator_allocated",
          "allocator_active",
          "allocator_resident",
          "total_system_memory",
          "total_system_memory_human",
          "used_memory_lua",
          "used_memory_lua_human",
          "used_memory_scripts",
          "used_memory_scripts_human",
          "number_of_cached_scripts",
          "maxmemory",
          "maxmemory_human",
          "maxmemory_policy",
          "allocator_frag_ratio",
          "allocator_frag_bytes",
          "allocator_rss_ratio",
          "allocator_rss_bytes",
          "rss_overhead_ratio",
          "rss_overhead_bytes",
          "mem_fragmentation_ratio",
          "mem_fragmentation_bytes",
          "mem_not_counted_for_evict",
          "mem_replication_backlog",
          "mem_clients_slaves",
          "mem_clients_normal",
          "mem_aof_buffer",
          "mem_allocator",
          "active_defrag_running",
          "lazyfree_pending_objects",
          "lazyfreed_objects"}},
        {"Persistence",
         {"loading",
          "current_cow_size",
          "current_cow_size_age",
          "current_fork_perc",
          "current_save_keys_processed",
          "current_save_keys_total",
          "ksf_changes_since_last_save",
          "ksf_bgsave_in_progress",
          "ksf_last_save_time",
          "ksf_last_bgsave_status",
          "ksf_last_bgsave_time_sec",
          "ksf_current_bgsave_time_sec",
          "ksf_last_cow_size",
          "aof_enabled",
          "aof_rewrite_in_progress",
          "aof_rewrite_scheduled",
          "aof_last_rewrite_time_sec",
          "aof_current_rewrite_time_sec",
          "aof_last_bgrewrite_status",
          "aof_last_write_status",
          "aof_last_cow_size",
          "module_fork_in_progress",
          "module_fork_last_cow_size"}},
        {"Stats",
         {"total_connections_received",
          "total_commands_processed",
          "instantaneous_ops_per_sec",
          "total_net_input_bytes",
          "total_net_output_bytes",
          "instantaneous_input_kbps",
          "instantaneous_output_kbps",
          "rejected_connections",
          "sync_full",
          "sync_partial_ok",
          "sync_partial_err",
          "expired_keys",
          "expired_stale_perc",
          "expired_time_cap_reached_count",
          "expire_cycle_cpu_milliseconds",
          "evicted_keys",
          "keyspace_hits",
          "keyspace_misses",
          "pubsub_channels",
          "pubsub_patterns",
          "latest_fork_usec",
          "total_forks",
          "migrate_cached_sockets",
          "slave_expires_tracked_keys",
          "active_defrag_hits",
          "active_defrag_misses",
          "active_defrag_key_hits",
          "active_defrag_key_misses",
          "tracking_total_keys",
          "tracking_total_items",
          "tracking_total_prefixes",
          "unexpected_error_replies",
          "total_error_replies",
          "dump_payload_sanitizations",
          "total_reads_processed",
          "total_writes_processed",
          "io_threaded_reads_processed",
          "io_threaded_writes_processed"}},
        {"Replication",
         {"role", "connected_slaves", "master_failover_state", "master_replid", "master_replid2",
          "master_repl_offset", "second_repl_offset", "repl_backlog_active", "repl_backlog_size",
          "repl_backlog_first_byte_offset", "repl_backlog_histlen"}},
        {"CPU", {"used_cpu_sys", "used_cpu_user", "used_cpu_sys_children", "used_cpu_user_children"}},
        {"Modules", {}},
        {"Commandstats", {"cmdstat_set"}},
        {"Errorstats", {}},
        {"Cluster", {"cluster_enabled"}},
        {"Keyspace", {"db0"}},
    };
    // This has to stop the test on a mismatch, since the loop below indexes got by the size of
    // expected.
    ASSERT_EQ(got.size(), expected.size()) << text;
    for (size_t j = 0; j < expected.size(); j++) {
        EXPECT_EQ(got[j].first, expected[j].first);
        EXPECT_EQ(got[j].second, expected[j].second) << "section " << expected[j].first;
    }

    // The conditional fields: the append-only file's while it is on.
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET appendonly yes").get()), "+OK");
    text = ReplyText(Cmd(c, "INFO persistence"));
    const Fields aof = {
        "aof_current_size",          "aof_base_size",         "aof_pending_rewrite", "aof_buffer_length",
        "aof_rewrite_buffer_length", "aof_pending_bio_fsync", "aof_delayed_fsync"};
    size_t at = text.find("\r\nmodule_fork_last_cow_size:");
    ASSERT_NE(at, std::string::npos) << text;
    // at points to the CR LF before the field, so the search starts 2 bytes later to find the end
    // of that line. Adding 2 then gives the start of the next line, where the first append-only
    // field must be.
    at = text.find("\r\n", at + 2) + 2;
    for (const auto &f : aof) {
        // The colon is part of the comparison, so a longer name that merely begins with f does not
        // pass.
        EXPECT_EQ(text.compare(at, f.size() + 1, f + ":"), 0) << f << " in " << text;
        at = text.find("\r\n", at) + 2;
    }
    // After the seventh field the position must be the end of the text, which shows that no
    // further field follows.
    EXPECT_EQ(at, text.size()) << text;
    // A shutdown is refused while the first rewrite of a newly enabled AOF
    // runs: let it finish.
    keldotest::WaitRewriteDone(c.get());
}

} // namespace
