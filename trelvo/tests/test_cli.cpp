// The trelvo tool as a second process next to a handle of this process.
#include "support.h"

#include <trelvo/Trelvo.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using trelvo_test::Child;
using trelvo_test::Collector;
using trelvo_test::run;

namespace {

// TRELVO_CLI is a macro defined outside this source and has to expand to a string literal: the
// path of the tool that the tests start. Nearly every command line gets it through cli(); only the
// run behind /usr/bin/env places it by hand.
const std::string kCli = TRELVO_CLI;

// Takes the arguments by value, so the insertion changes a copy and a list shared between cases
// stays as it was. cli({"peers"}) yields the tool's path followed by "peers".
std::vector<std::string> cli(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return args;
}

std::string domain_arg(int d) { return std::to_string(d); }

// trelvo peers' listing with every GUID prefix replaced by "G".
std::string without_guids(const std::string& listing) {
    // Eleven "xx." groups and a last pair without a dot, twelve lower-case hex bytes in all. Text
    // that merely starts like a GUID stays: "guid 00" followed by an escape, as in the name used
    // by PeersEscapesNamesFromTheBus, has no dot after the digits and does not match.
    static const std::regex guid("guid ([0-9a-f]{2}\\.){11}[0-9a-f]{2}");
    return std::regex_replace(listing, guid, "guid G");
}

// Runs trelvo peers until its listing (GUIDs aside) is want, at most tries
// times: a listing is what discovery gathered within --timeout, which on a
// loaded machine may be less than everything.
std::string peers_until(int domain, const std::string& want, int tries) {
    std::string got;
    // Each try is a complete run of the tool that gathers for up to 2 s, so five tries may take
    // about 10 s. A status other than 0 is recorded as a failure even if a later try delivers the
    // wanted listing.
    for (int i = 0; i < tries; ++i) {
        auto r = run(cli({"peers", "--domain", domain_arg(domain), "--timeout", "2"}));
        EXPECT_EQ(r.status, 0) << r.err;
        got = without_guids(r.out);
        if (got == want) break;
    }
    // After the last try this is the listing that did not match. Callers compare it with want once
    // more, so a failure prints the difference instead of just a flag.
    return got;
}

}  // namespace

TEST(Cli, HelpShowsUsageAndExamples) {
    // The first element spells out its type because the loop deduces the element type from it; the
    // plain braced lists after it could not supply one. Help is asked for as an option, as a
    // command, behind a command and behind a topic.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"help"},
                                                 {"pub", "--help"},
                                                 {"echo", "Telemetry", "-h"}}) {
        auto r = run(cli(args));
        // Help that was asked for counts as success and goes to standard output. Every form has to
        // show the usage of all four commands, not just of the one it was given with.
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
        EXPECT_NE(r.out.find("Examples:"), std::string::npos);
        EXPECT_NE(r.out.find("trelvo pub TOPIC --dest NAME"), std::string::npos);
        EXPECT_NE(r.out.find("trelvo echo TOPIC"), std::string::npos);
        EXPECT_NE(r.out.find("trelvo peers [--timeout SECONDS]"), std::string::npos);
        EXPECT_NE(r.out.find("trelvo hz TOPIC [--window N]"), std::string::npos);
    }
}

TEST(Cli, BadArgumentsExitWithUsageStatus) {
    // One wrong command line. The message is a fragment looked for in stderr, so the wording
    // around it may change, and the default for stdin_data lets rows that feed no input leave it
    // out.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string stdin_data = "";
    };
    // One byte more than the largest payload pub takes. PubFromStdinReachesALibraryHandle sends
    // 65535 bytes and has to succeed, so the two tests hold the limit from both sides.
    const std::string big(65536, 'x');
    // Each row should contain just one mistake, because the row passes only if that mistake is the
    // one reported. "012" has valid digits but an odd number of them, while "0g" has an even
    // number and one bad digit. The filters on kind are well-formed options that the topic cannot
    // take, and they still count as wrong usage.
    const std::vector<Case> cases = {
        {{}, "missing command"},
        {{"frob"}, "unknown command 'frob'"},
        {{"pub"}, "pub: missing TOPIC"},
        {{"pub", "Command", "--hex", "01"}, "--dest NAME is required"},
        {{"pub", "Command", "--dest"}, "--dest needs a value"},
        {{"pub", "Command", "--dest", "X"}, "give the payload"},
        {{"pub", "Command", "--dest", "X", "--hex", "0g"}, "'g' is not a hex digit"},
        {{"pub", "Command", "--dest", "X", "--hex", "012"}, "odd number of hex digits"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--hex", "02"}, "only one of"},
        {{"pub", "Command", "--dest", "X", "--file", "/nonexistent/payload"},
         "--file: cannot read"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--bogus"}, "unknown option '--bogus'"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--count", "0"}, "--count"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--count", "-3"}, "--count"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--rate", "fast"}, "--rate"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--wait", "-1"}, "--wait"},
        {{"pub", "Command", "--dest", "X", "--hex", "01", "--domain", "300"}, "--domain"},
        {{"pub", "Command", "--dest", "X", "-"}, "payload of 65536 bytes exceeds 65535", big},
        {{"echo"}, "echo: missing TOPIC"},
        {{"echo", "Telemetry", "--count", "x"}, "--count"},
        {{"echo", "Telemetry", "--timeout"}, "--timeout needs a value"},
        {{"echo", "Telemetry", "--frob"}, "unknown option '--frob'"},
        {{"echo", "Telemetry", "--domain", "50", "--filter", "kind = 'x'"}, "cannot be applied"},
        {{"echo", "Command", "--format", "src,when"}, "--format: unknown field 'when'"},
        {{"hz"}, "hz: missing TOPIC"},
        {{"hz", "Command", "--window", "0"}, "--window"},
        {{"hz", "Command", "--param", "x"}, "hz: unknown option '--param'"},
        {{"hz", "Command", "--domain", "50", "--filter", "kind = 'x'"}, "cannot be applied"},
        {{"peers", "--frob"}, "peers: unknown option '--frob'"},
        {{"peers", "--timeout", "soon"}, "--timeout"},
        {{"peers", "--domain", "233"}, "--domain"},
    };
    for (const auto& c : cases) {
        // The joined arguments only label a failure, since all rows share the same assertions.
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        auto r = run(cli(c.args), c.stdin_data);
        // Status 2 stands for a wrong command line. A command that was understood but did not
        // reach its subscriber ends with 1, as the next test checks, so scripts can tell the two
        // apart.
        EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
}

// Also with a TRELVO_DOMAIN_ID that --domain overrides (and that would make
// the library refuse the handle).
TEST(Cli, CommandWithoutSubscriberFails) {
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, {"TRELVO_DOMAIN_ID=abc"}}) {
        auto r = run(cli({"pub", "Command", "--dest", "X", "--hex", "01", "--wait", "0.5",
                          "--domain", "52"}),
                     "", env);
        // The arguments are valid and the missing subscriber shows only at run time, hence 1 and
        // not 2. In the second round this also proves that the unusable variable was not what
        // ended the run.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no subscriber on 'Command'"), std::string::npos) << r.err;
    }
}

// pub -> echo between two tool processes, the filter applied.
TEST(Cli, PubToEchoRoundTrip) {
    const std::string d = domain_arg(51);
    // The echo starts first and ends by itself after three messages that pass its filter. Four are
    // published: one for Someone_Else, two with the hex payload and one from the file. If the
    // filter let the first through, it would become lines[0] and the file's message would be
    // missing.
    Child echo(cli({"echo", "Command", "--domain", d, "--filter", "dest = 'Tovrel_Service'",
                    "--count", "3", "--timeout", "30"}));
    // The echo is no participant called like the addressee: --any-subscriber.
    auto other = run(cli({"pub", "Command", "--domain", d, "--dest", "Someone_Else", "--hex", "ff",
                          "--any-subscriber"}));
    ASSERT_EQ(other.status, 0) << other.err;
    // Spaces between hex digits are allowed, so "01 02 03 04" is a payload of four bytes. A rate
    // of 50 per second puts the two copies about 20 ms apart.
    auto r = run(
        cli({"pub", "Command", "--domain", d, "--src", "Mebrik_Service", "--dest", "Tovrel_Service",
             "--hex", "01 02 03 04", "--count", "2", "--rate", "50", "--any-subscriber"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The process id keeps test processes running at the same time from writing to each other's
    // file.
    const std::string path = "/tmp/trelvo-cli-test-" + std::to_string(getpid()) + ".bin";
    {
        // The inner block closes the stream, which writes its buffer out before the tool opens the
        // file.
        std::ofstream f(path, std::ios::binary);
        // The explicit length is needed because the data starts with a zero byte; as a plain C
        // string it would end there and the file would be empty.
        f << std::string("\x00\x10\x7f", 3);
    }
    auto f = run(cli({"pub", "Command", "--domain", d, "--dest", "Tovrel_Service", "--kind",
                      "custom", "--file", path, "--any-subscriber"}));
    // Removed before the assertion, which may leave the test early. run() has already returned the
    // exit status, so the tool no longer needs the file.
    std::remove(path.c_str());
    ASSERT_EQ(f.status, 0) << f.err;
    auto lines = echo.read_lines(3, 20s);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "src=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=01020304");
    EXPECT_EQ(lines[1], lines[0]);
    // Without --src the source is "trelvo", and --kind replaces the "command" that the two lines
    // before show. The leading zero byte of the file arrives as 00.
    EXPECT_EQ(lines[2], "src=trelvo dest=Tovrel_Service kind=custom size=3 data=00107f");
    EXPECT_EQ(echo.wait(10s), 0);
}

// Standard input as payload, received by a handle in this process with every field.
TEST(Cli, PubFromStdinReachesALibraryHandle) {
    // The handle has the name that pub gets as --dest. That makes it the addressee pub waits for,
    // so this call needs no --any-subscriber.
    Trelvo lib(trelvo_test::node(53, 3000, "Mebrik_Service", nullptr));
    Collector got;
    ASSERT_TRUE(lib.create_sub("Command", got.callback(), "dest = 'Mebrik_Service'", {}));
    std::string payload(65535, '\0');
    // 13 is odd, so any 256 bytes in a row contain every byte value once, zero and newline
    // included; input treated as text would come out changed. The conversion keeps the low eight
    // bits: i = 20 gives 260, stored as 4.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 13);
    auto r = run(cli({"pub", "Command", "--domain", "53", "--dest", "Mebrik_Service", "--src",
                      "Tovrel_Service", "--corr", "req-9", "--content-type", "bin", "-"}),
                 payload);
    ASSERT_EQ(r.status, 0) << r.err;
    // Delivery happens independently of the tool's exit, so the message is awaited before at(0)
    // reads it.
    ASSERT_TRUE(got.wait_for(1, 10s));
    auto m = got.snapshot().at(0);
    EXPECT_EQ(m.source, "Tovrel_Service");
    EXPECT_EQ(m.dest, "Mebrik_Service");
    EXPECT_EQ(m.kind, "command");
    EXPECT_EQ(m.correlation_id, "req-9");
    EXPECT_EQ(m.content_type, "bin");
    EXPECT_EQ(m.payload, std::vector<uint8_t>(payload.begin(), payload.end()));
}

// A tool process that joins late gets the latest Telemetry for its filter only.
TEST(Cli, LateEchoGetsLatestTelemetryOfAnotherProcess) {
    Trelvo lib(trelvo_test::node(54, 3000, "Tovrel_Service", nullptr));
    ASSERT_TRUE(lib.create_pub("Telemetry"));
    // Mebrik_Service gets two messages with another addressee's between them. The late echo must
    // show {2, 2} and not {1}, which tells "latest for each addressee" apart from "everything" and
    // from "the last one sent". Three addressees leave three messages for the second echo to
    // count.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> sent = {
        {"Mebrik_Service", {1}}, {"Other", {9}}, {"Mebrik_Service", {2, 2}}, {"Third", {8}}};
    for (auto& s : sent) {
        ASSERT_TRUE(lib.publish("Telemetry", "Tovrel_Service", s.first, "telemetry",
                                s.second.data(), s.second.size(), "", ""));
    }
    auto r = run(cli({"echo", "Telemetry", "--domain", "54", "--filter", "dest = %0", "--param",
                      "Mebrik_Service", "--timeout", "2"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // This echo has no --count and listens until its timeout, which still ends with 0. Comparing
    // the whole output also shows that neither {1} nor a message for another addressee came
    // through.
    EXPECT_EQ(r.out, "src=Tovrel_Service dest=Mebrik_Service kind=telemetry size=2 data=0202\n");
    auto all = run(cli({"echo", "Telemetry", "--domain", "54", "--count", "3", "--timeout", "10"}));
    EXPECT_EQ(all.status, 0) << all.err;
    // The three lines are searched for one by one because their order is not part of what is
    // tested.
    EXPECT_NE(all.out.find("dest=Other kind=telemetry size=1 data=09\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("dest=Third kind=telemetry size=1 data=08\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("dest=Mebrik_Service kind=telemetry size=2 data=0202\n"),
              std::string::npos);
}

// A subscriber process that restarts gets no earlier command.
TEST(Cli, RestartedEchoGetsNoEarlierCommand) {
    Trelvo lib(trelvo_test::node(55, 3000, "Mebrik_Service", nullptr));
    ASSERT_TRUE(lib.create_pub("Command"));
    const std::vector<uint8_t> first = {1}, second = {2};
    {
        Child echo(cli({"echo", "Command", "--domain", "55", "--count", "1", "--timeout", "20"}));
        // The command goes out only once the echo is matched; sent earlier, it would not be
        // replayed to a reader that joins afterwards.
        ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 1, 10000));
        ASSERT_TRUE(lib.publish("Command", "Mebrik_Service", "Tovrel_Service", "command",
                                first.data(), 1, "", ""));
        auto lines = echo.read_lines(1, 10s);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(echo.wait(10s), 0);
    }
    // The first echo has to be off the count before the second one starts. A leftover entry could
    // satisfy the wait for 1 below, and the second command would be sent before its reader is
    // there.
    ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 0, 10000));
    // No --count here: the echo has to keep running after its first line so that an unwanted
    // second one could still appear.
    Child echo(cli({"echo", "Command", "--domain", "55", "--timeout", "20"}));
    ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 1, 10000));
    ASSERT_TRUE(lib.publish("Command", "Mebrik_Service", "Tovrel_Service", "command", second.data(),
                            1, "", ""));
    auto lines = echo.read_lines(1, 10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "src=Mebrik_Service dest=Tovrel_Service kind=command size=1 data=02");
    // read_lines counts from the start of the output, so the line read above is included. Asking
    // for two and getting one after 300 ms means that nothing followed.
    lines = echo.read_lines(2, 300ms);
    EXPECT_EQ(lines.size(), 1u);
}

// What participants announce of themselves, in words on their line: the
// usual three pairs, parts of them, other pairs, a change at run time; a
// name with a control character escaped.
TEST(Cli, PeersShowsWhatEachAnnounces) {
    using A = std::map<std::string, std::string>;
    auto handle = [](const std::string& name, const A& pairs) {
        return std::make_unique<Trelvo>(
            trelvo_test::node(58, 3000, name, nullptr, trelvo::DomainFrom::Argument, pairs));
    };
    // The handles are owned here to the end of the test, because a participant is listed only
    // while it is on the bus. bus[1] is Mebrik_can1, whose announcement changes below.
    std::vector<std::unique_ptr<Trelvo>> bus;
    bus.push_back(
        handle("Mebrik_can0", {{"interface", "can0"}, {"host", "host-a"}, {"role", "active"}}));
    bus.push_back(handle("Mebrik_can1", {{"interface", "can1"}, {"host", "host-a"}}));
    bus.push_back(handle("Only_host", {{"host", "host-b"}}));
    bus.push_back(
        handle("Paired", {{"role", "standby"}, {"priority", "100"}, {"group", "line-1"}}));
    bus.push_back(handle("Plain", {}));
    bus.push_back(handle("Odd\nname\\", {}));
    // The rows are sorted by name, not by creation: "Odd" comes before "Only_host" although it
    // joined last. The column is as wide as the longest name after escaping, here 15 characters
    // plus two spaces, so Plain is followed by 12 spaces. Interface, host and role turn into
    // words; other pairs follow as key=value in key order. The count covers the whole domain, so
    // no other participant may be on domain 58 meanwhile.
    std::string want =
        "domain 58: 6 participants\n"
        "Mebrik_can0      interface can0 on host-a, active  guid G\n"
        "  (no writers or readers)\n"
        "Mebrik_can1      interface can1 on host-a  guid G\n"
        "  (no writers or readers)\n"
        "Odd\\x0aname\\x5c  guid G\n"
        "  (no writers or readers)\n"
        "Only_host        on host-b  guid G\n"
        "  (no writers or readers)\n"
        "Paired           standby, group=line-1, priority=100  guid G\n"
        "  (no writers or readers)\n"
        "Plain            guid G\n"
        "  (no writers or readers)\n";
    EXPECT_EQ(peers_until(58, want, 5), want);

    // The call passes all the pairs again and not just the new role, since the expected row still
    // shows the interface and the host.
    ASSERT_TRUE(bus[1]->bus().set_announcement(
        {{"interface", "can1"}, {"host", "host-a"}, {"role", "standby"}}));
    const std::string was = "Mebrik_can1      interface can1 on host-a  guid G\n";
    // The old row has to occur in want exactly as written: if find() returned npos, replace()
    // would throw. The remaining rows must stay unchanged in the second listing.
    want.replace(want.find(was), was.size(),
                 "Mebrik_can1      interface can1 on host-a, standby  guid G\n");
    EXPECT_EQ(peers_until(58, want, 5), want);
}

// Two services on the bus: each one listed once with its name, its writers
// and readers per topic and the filter of a filtered reader; the tool's own
// participant is not listed.
TEST(Cli, PeersListsParticipantsWithTopicsRolesAndFilters) {
    // This has to run before the two handles below exist. The tool's own participant is on the
    // domain during the run, so the text also shows that it leaves itself out.
    EXPECT_EQ(peers_until(56, "domain 56: no other participant\n", 1),
              "domain 56: no other participant\n");

    Trelvo mebrik(trelvo_test::node(56, 3000, "Mebrik_Service", nullptr));
    Trelvo tovrel(trelvo_test::node(56, 3000, "Tovrel_Service", nullptr));
    Collector got;
    ASSERT_TRUE(mebrik.create_pub("Telemetry"));
    // The three subscriptions cover the three ways a reader is listed: a filter with a literal
    // value, one with a parameter whose value is printed after "with", and no filter at all, which
    // leaves the row at "subscribes".
    ASSERT_TRUE(mebrik.create_sub("Command", got.callback(), "dest = 'Mebrik_Service'", {}));
    ASSERT_TRUE(tovrel.create_pub("Command"));
    ASSERT_TRUE(tovrel.create_sub("Telemetry", got.callback(), "dest = %0", {"Tovrel_Service"}));
    ASSERT_TRUE(tovrel.create_sub("Command", got.callback(), "", {}));
    // Topics are in alphabetical order below each participant, and for the same topic "publishes"
    // comes before "subscribes", as Tovrel_Service's two Command rows show.
    const std::string want =
        "domain 56: 2 participants\n"
        "Mebrik_Service  guid G\n"
        "  Command    subscribes  filter \"dest = 'Mebrik_Service'\"\n"
        "  Telemetry  publishes\n"
        "Tovrel_Service  guid G\n"
        "  Command    publishes\n"
        "  Command    subscribes\n"
        "  Telemetry  subscribes  filter \"dest = %0\" with %0 = Tovrel_Service\n";
    EXPECT_EQ(peers_until(56, want, 5), want);

    // TRELVO_DOMAIN_ID names the domain as for the other commands.
    auto r = run({"/usr/bin/env", "TRELVO_DOMAIN_ID=56", kCli, "peers", "--timeout", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Tovrel_Service  guid "), std::string::npos) << r.out;

    // --domain wins over TRELVO_DOMAIN_ID, which is then not even parsed.
    for (const char* env : {"TRELVO_DOMAIN_ID=57", "TRELVO_DOMAIN_ID=abc"}) {
        auto named = run(cli({"peers", "--domain", "56", "--timeout", "2"}), "", {env});
        EXPECT_EQ(named.status, 0) << env << "\n" << named.err;
        EXPECT_NE(named.out.find("domain 56: "), std::string::npos) << env << "\n" << named.out;
    }
}

// A monitor subscribes first; the addressee joins while pub waits and still
// gets the command, which a VOLATILE topic would not replay to it later.
TEST(Cli, PubWaitsForTheAddresseeNotTheFirstSubscriber) {
    const std::string d = domain_arg(57);
    Trelvo monitor(trelvo_test::node(57, 3000, "Monitor", nullptr));
    Collector seen;
    // With no filter, this reader matches pub's writer as well. A pub content with the first
    // subscriber would send now, before the addressee exists, and the wait on got would run out.
    ASSERT_TRUE(monitor.create_sub("Command", seen.callback(), "", {}));

    // Started as a child because the test has to go on and create the addressee while pub is
    // waiting. Its 60 s leave room for the 20 s allowed below for its writer to appear.
    Child pub(cli({"pub", "Command", "--domain", d, "--src", "Mebrik_Service", "--dest",
                   "Tovrel_Service", "--hex", "0102", "--wait", "60"}));
    // Seeing the writer proves that pub is up and already has a subscriber it could send to. Only
    // then does the addressee join.
    ASSERT_TRUE(monitor.bus().wait_for_publishers("Command", 1, 20000));
    Trelvo tovrel(trelvo_test::node(57, 3000, "Tovrel_Service", nullptr));
    Collector got;
    ASSERT_TRUE(tovrel.create_sub("Command", got.callback(), "dest = 'Tovrel_Service'", {}));
    ASSERT_TRUE(got.wait_for(1, 60s));
    EXPECT_EQ(pub.wait(30s), 0);
    auto m = got.snapshot().at(0);
    EXPECT_EQ(m.source, "Mebrik_Service");
    EXPECT_EQ(m.payload, std::vector<uint8_t>({1, 2}));
    // The monitor gets the same message: waiting for the addressee delays the publishing but does
    // not limit who receives it.
    ASSERT_TRUE(seen.wait_for(1, 10s));
    EXPECT_EQ(seen.snapshot().at(0).payload, std::vector<uint8_t>({1, 2}));
    EXPECT_EQ(got.count(), 1u);
}

// Without the addressee on the bus, pub publishes after --wait to the
// subscribers it has, says so, and exits with 1: the addressee did not get it.
TEST(Cli, PubWithoutAddresseePublishesAfterTheWait) {
    const std::string d = domain_arg(58);
    Trelvo monitor(trelvo_test::node(58, 3000, "Monitor", nullptr));
    Collector seen;
    ASSERT_TRUE(monitor.create_sub("Command", seen.callback(), "", {}));
    auto r = run(
        cli({"pub", "Command", "--domain", d, "--dest", "Nobody", "--hex", "07", "--wait", "3"}));
    EXPECT_EQ(r.status, 1) << r.err;
    // The "(1)" is the monitor, the one subscriber matched when the wait ends.
    EXPECT_NE(r.err.find("no participant named 'Nobody' on the bus within 3 s; publishing to the "
                         "subscribers matched (1)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no subscriber of 'Nobody' on 'Command' was matched: the addressee did "
                         "not get the message "
                         "(--any-subscriber takes any subscriber)"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(seen.wait_for(1, 10s));
    EXPECT_EQ(seen.snapshot().at(0).dest, "Nobody");

    // --any-subscriber: the first matched subscriber is enough, at once.
    auto any = run(cli(
        {"pub", "Command", "--domain", d, "--dest", "Nobody", "--hex", "08", "--any-subscriber"}));
    EXPECT_EQ(any.status, 0) << any.err;
    EXPECT_EQ(any.err, "");
    ASSERT_TRUE(seen.wait_for(2, 10s));
    EXPECT_EQ(seen.snapshot().at(1).payload, std::vector<uint8_t>({8}));
}

// pub's exit status without the addressee, or cut short by a signal.
TEST(Cli, PubExitStatusTellsWhatHappened) {
    // A command line with its expected status and a fragment of stderr. The prefix goes in front
    // of the tool's path so that another program can start it.
    struct Case {
        std::vector<std::string> prefix;  // e.g. timeout, to send a signal
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string d = domain_arg(61);
    const std::vector<std::string> tlm = {
        "pub",   "Telemetry", "--domain", d,    "--dest", "Mebrik_Service",
        "--hex", "01",        "--wait",   "0.5"};
    // Copies the list before appending, so each row extends the same unchanged tlm.
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // --preserve-status makes timeout pass on the tool's own exit status instead of its 124. Each
    // row adds the signal and then the seconds until it is sent.
    const std::vector<std::string> sig = {"timeout", "--preserve-status", "-s"};
    // The first two rows run the same command and look for two parts of its output. Without
    // --linger nothing is sent; with it the message is published, but the status stays 1 until
    // --any-subscriber drops the need for the addressee. The signal rows give no --wait, so pub is
    // still waiting when the signal comes after 2 s: 128 + 2 for INT is 130, 128 + 15 for TERM is
    // 143.
    const std::vector<Case> cases = {
        {{}, tlm, 1, "no subscriber of 'Mebrik_Service' on Telemetry after 0.5 s; nothing sent"},
        {{},
         tlm,
         1,
         "(give --linger SECONDS to publish anyway and stay for a subscriber that joins late)"},
        {{},
         with(tlm, {"--linger", "0.5"}),
         1,
         "no subscriber of 'Mebrik_Service' on 'Telemetry' was matched"},
        {{},
         with(tlm, {"--linger", "0.5", "--any-subscriber"}),
         0,
         "publishing anyway and lingering 0.5 s"},
        {with(sig, {"INT", "2"}),
         {"pub", "Command", "--domain", d, "--dest", "X", "--hex", "01"},
         130,
         ""},
        {with(sig, {"TERM", "2"}),
         {"pub", "Command", "--domain", d, "--dest", "X", "--hex", "01"},
         143,
         ""},
    };
    for (const auto& c : cases) {
        // Prefix first, then tool and arguments, for example timeout --preserve-status -s INT 2,
        // the tool's path, pub and the rest.
        std::vector<std::string> argv = c.prefix;
        for (auto& a : cli(c.args)) argv.push_back(a);
        std::string joined;
        for (auto& a : argv) joined += a + " ";
        auto r = run(argv);
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\nstderr: " << r.err;
    }
}

// echo --format shows the reception time, correlation id and content type;
// names from the bus are escaped, so a forged source cannot end the line.
TEST(Cli, EchoFormatShowsEveryFieldEscaped) {
    const std::string d = domain_arg(62);
    Child echo(cli(
        {"echo", "Command", "--domain", d, "--format", "all", "--count", "1", "--timeout", "30"}));
    Child plain(cli({"echo", "Command", "--domain", d, "--count", "1", "--timeout", "30"}));
    Trelvo lib(trelvo_test::node(62, 3000, "Sender", nullptr));
    ASSERT_TRUE(lib.create_pub("Command"));
    // Both echoes must be matched before the single message goes out; one that joined later would
    // wait for its line until the timeout.
    ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 2, 20000));
    trelvo::Message m;
    m.topic = "Command";
    // After the newline the source reads like a complete row of echo's own output. Printed raw, it
    // would look like a second message.
    m.source = "x\nsrc=Mebrik_Service dest=Tovrel_Service kind=command size=4 data=deadbeef";
    m.dest = "Tovrel_Service";
    m.kind = "command";
    // This id contains a real backslash followed by x0a, the text that an escaped newline turns
    // into. Escaping the backslash as \x5c keeps the two apart.
    m.correlation_id = "req 7\\x0a";
    m.content_type = "application/octet-stream";
    m.payload = {0xde, 0xad};
    ASSERT_NE(lib.bus().publish(m).status, trelvo::Result::Status::Failed);
    const std::string src =
        "src=x\\x0asrc=Mebrik_Service\\x20dest=Tovrel_Service\\x20kind=command\\x20size=4\\x20"
        "data=deadbeef";
    auto lines = echo.read_lines(1, 20s);
    ASSERT_EQ(lines.size(), 1u);
    // The reception time cannot be predicted, so only its form is checked: UTC with six decimals.
    // The rest of the line is captured and compared exactly.
    static const std::regex all("time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z (.*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, all)) << lines[0];
    EXPECT_EQ(match[1].str(), src +
                                  " dest=Tovrel_Service kind=command corr=req\\x207\\x5cx0a "
                                  "type=application/octet-stream size=2 data=dead");
    auto plain_lines = plain.read_lines(1, 20s);
    ASSERT_EQ(plain_lines.size(), 1u);
    // The default format leaves out time, corr and type but escapes the source in the same way.
    // Spaces become \x20 since a space separates the fields.
    EXPECT_EQ(plain_lines[0], src + " dest=Tovrel_Service kind=command size=2 data=dead");
    EXPECT_EQ(echo.wait(10s), 0);
    EXPECT_EQ(plain.wait(10s), 0);
}

// A participant named with a newline and an escape sequence neither fakes a
// row nor reaches the terminal.
TEST(Cli, PeersEscapesNamesFromTheBus) {
    // A newline, an escape sequence, a C1 control (CSI), a byte that is no
    // UTF-8 and a right-to-left override.
    Trelvo evil(trelvo_test::node(
        63, 3000, "Evil\nFake_Service  guid 00\x1b[2J\xc2\x9b\xff\xe2\x80\xaeX", nullptr));
    ASSERT_TRUE(evil.create_pub("Command"));
    const std::string want =
        "domain 63: 1 participant\n"
        "Evil\\x0aFake_Service  guid 00\\x1b[2J\\u{009b}\\xff\\u{202e}X  guid G\n"
        "  Command  publishes\n";
    EXPECT_EQ(peers_until(63, want, 5), want);
}

// hz: the rate and the spread of the intervals, once a second.
TEST(Cli, HzShowsRateAndIntervals) {
    Child hz(cli({"hz", "Command", "--domain", "64", "--window", "10", "--timeout", "30"}));
    Trelvo lib(trelvo_test::node(64, 3000, "Sender", nullptr));
    ASSERT_TRUE(lib.create_pub("Command"));
    ASSERT_TRUE(lib.bus().wait_for_subscribers("Command", 1, 20000));
    const std::vector<uint8_t> p = {1};
    // 40 messages with a pause of 50 ms each take at least 2 s, long enough for a report that is
    // due once a second. They also exceed the window of 10.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(lib.publish("Command", "Sender", "X", "command", p.data(), p.size(), "", ""));
        std::this_thread::sleep_for(50ms);
    }
    auto lines = hz.read_lines(2, 10s);
    // One report is two lines, the rate and the spread. Further reports may have been printed by
    // now, hence at least two.
    ASSERT_GE(lines.size(), 2u);
    static const std::regex rate("average rate: (\\d+\\.\\d{3})");
    static const std::regex spread(
        "\tmin: (\\d+\\.\\d+)s max: (\\d+\\.\\d+)s mean: (\\d+\\.\\d+)s std dev: (\\d+\\.\\d+)s "
        "window: (\\d+)");
    std::smatch r, s;
    ASSERT_TRUE(std::regex_match(lines[0], r, rate)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], s, spread)) << lines[1];
    const double min = std::stod(s[1]), max = std::stod(s[2]), mean = std::stod(s[3]);
    // The sleep only guarantees a minimum, so on a busy machine the rate may fall well below 20
    // per second. Only relations that hold at any speed are checked: a positive rate, min <= mean
    // <= max, and no more than 10 in the window.
    EXPECT_GT(std::stod(r[1]), 0.0);
    EXPECT_LE(min, mean);
    EXPECT_LE(mean, max);
    EXPECT_LE(std::stoul(s[5]), 10u);
    // Without a --count, hz would otherwise keep running until its 30 s timeout.
    hz.terminate();
}
