// Firewall rules against the real nft inside a network namespace the test creates: rules go in, are replaced
// rather than duplicated, carry the right matches, and bad input never reaches nft.
#include "engine/firewall/firewall_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/json/json_value.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace {

// One rule taken from nft's JSON listing. expr stays an array in nft's order, because the checks
// address its statements by index: the matches first, the accept last.
struct ListedRule {
  std::string chain;
  std::string comment;
  qm::JsonValue expr;
};

// A file that cannot be opened reads as an empty string, so searches in the result find nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True only when the process ran and exited with 0. Under "netns exec" that exit code is the one
// of the command run inside the namespace. The output is handed over on failure too.
bool RunIp(const std::vector<std::string>& args, std::string* output = nullptr) {
  platform::ProcessRequest req;
  req.program = platform::ProgramPath("ip");
  req.args = args;
  req.timeoutMs = 15000;
  req.captureOutput = true;
  platform::ProcessResult res;
  bool ok = platform::RunProcess(req, &res) && res.exitCode == 0;
  if (output) *output = res.output;
  return ok;
}

// One namespace, held in the static ns_, serves the whole suite. SetUp empties its ruleset and
// points the rule functions at it, and an empty ns_ is the sign to skip. The target outlives a
// single test, so TearDown puts it back.
class FirewallRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || platform::ProgramPath("nft").empty() || platform::ProgramPath("ip").empty()) return;
    // The process id keeps the namespaces of two simultaneous runs apart.
    ns_ = "qmfw-" + std::to_string(getpid());
    // Clearing the name makes every test skip and keeps the suite's teardown from deleting a
    // namespace it did not create.
    if (!RunIp({"netns", "add", ns_})) ns_.clear();
  }
  static void TearDownTestSuite() {
    if (!ns_.empty()) RunIp({"netns", "delete", ns_});
    ns_.clear();
    qm::SetFirewallTarget({});
  }
  void SetUp() override {
    if (ns_.empty()) GTEST_SKIP() << "needs root, nft, ip and network namespaces";
    // Rules left by the preceding test would spoil the exact counts that the tests check at their
    // end.
    ASSERT_TRUE(RunIp({"netns", "exec", ns_, platform::ProgramPath("nft"), "flush", "ruleset"}));
    // The first field names the nft program to run, which the wrapper tests fill in; the second is
    // the namespace.
    qm::SetFirewallTarget({"", ns_});
  }
  // Runs even after a fatal assertion ended the test early, so a wrapper path in a temporary
  // directory never reaches the next test.
  void TearDown() override { qm::SetFirewallTarget({}); }

  // The namespace's whole ruleset as nft reports it.
  std::vector<ListedRule> Rules() {
    std::string out;
    EXPECT_TRUE(RunIp({"netns", "exec", ns_, platform::ProgramPath("nft"), "-j", "list", "ruleset"}, &out));
    qm::JsonValue doc;
    EXPECT_TRUE(qm::ParseJson(out, doc)) << out;
    std::vector<ListedRule> rules;
    for (const qm::JsonValue& item : doc.Get("nftables").items) {
      const qm::JsonValue& r = item.Get("rule");
      // The listing mixes rules with its header, tables and chains; those entries have no "rule"
      // object and are passed over.
      if (!r.IsObject()) continue;
      EXPECT_EQ(r.GetString("family"), "inet");
      EXPECT_EQ(r.GetString("table"), "quelmora");
      rules.push_back({r.GetString("chain"), r.GetString("comment"), r.Get("expr")});
    }
    return rules;
  }
  // Lists the ruleset anew on each call and keeps exact comment matches, so the size of the result
  // reveals both a missing and a duplicated rule.
  std::vector<ListedRule> Named(const std::string& comment) {
    std::vector<ListedRule> out;
    for (ListedRule& r : Rules()) {
      if (r.comment == comment) out.push_back(r);
    }
    return out;
  }
  // "match" expression i of a rule: payload protocol and field, and the right-hand side.
  static void ExpectMatch(const ListedRule& rule, size_t i, const char* protocol, const char* field,
                          const qm::JsonValue& right) {
    // At and Get yield a null value for what is absent, so a rule with too few statements fails
    // the expectations below instead of reading out of bounds.
    const qm::JsonValue& m = rule.expr.At(i).Get("match");
    EXPECT_EQ(m.GetString("op"), "==") << rule.comment;
    EXPECT_EQ(m.Get("left").Get("payload").GetString("protocol"), protocol) << rule.comment;
    EXPECT_EQ(m.Get("left").Get("payload").GetString("field"), field) << rule.comment;
    // Comparing the dumped text serves port numbers, address strings and prefix objects alike;
    // Dump writes keys in sorted order, so nft's own key order does not matter.
    EXPECT_EQ(m.Get("right").Dump(), right.Dump()) << rule.comment;
  }
  // The accept must also be the last statement: with i = 1 the rule holds exactly two, so no
  // further match can narrow it unnoticed. nft writes the verdict as a key with a null value,
  // hence the test for presence.
  static void ExpectAccept(const ListedRule& rule, size_t i) {
    EXPECT_TRUE(rule.expr.At(i).Has("accept")) << rule.comment;
    EXPECT_EQ(rule.expr.Size(), i + 1) << rule.comment;
  }

  static std::string ns_;
};
std::string FirewallRulesTest::ns_;

qm::JsonValue Prefix(const char* addr, int len) {
  qm::JsonValue p = qm::JsonValue::MakeObject();
  p.SetString("addr", addr);
  p.SetNumber("len", len);
  qm::JsonValue o = qm::JsonValue::MakeObject();
  o.Set("prefix", p);
  return o;
}

TEST_F(FirewallRulesTest, PortRulesGoInOnceHoweverOftenTheyAreWritten) {
  // The second round finds the rules of the first; if they were merely appended, each name would
  // be listed twice.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(qm::AllowUdpPort(19972), 0);
    EXPECT_EQ(qm::AllowTcpPort(9740), 0);
  }
  // Another port has to be added beside the rule for 9740, not in its place.
  EXPECT_EQ(qm::AllowTcpPort(9750), 0);

  auto udpIn = Named("Quelmora P2P UDP 19972 In");
  ASSERT_EQ(udpIn.size(), 1u);
  EXPECT_EQ(udpIn[0].chain, "input");
  ExpectMatch(udpIn[0], 0, "udp", "dport", qm::JsonValue(19972));
  ExpectAccept(udpIn[0], 1);

  auto udpOut = Named("Quelmora P2P UDP 19972 Out");
  ASSERT_EQ(udpOut.size(), 1u);
  EXPECT_EQ(udpOut[0].chain, "output");
  // Outgoing packets carry the local port as their source, hence sport here and dport on the way
  // in.
  ExpectMatch(udpOut[0], 0, "udp", "sport", qm::JsonValue(19972));
  ExpectAccept(udpOut[0], 1);

  auto tcp = Named("Quelmora P2P TCP 9740 In");
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].chain, "input");
  ExpectMatch(tcp[0], 0, "tcp", "dport", qm::JsonValue(9740));
  EXPECT_EQ(Named("Quelmora P2P TCP 9750 In").size(), 1u);
  // Two rules for the UDP port and one for each TCP port, which gets no outgoing rule.
  EXPECT_EQ(Rules().size(), 4u);
}

TEST_F(FirewallRulesTest, TunnelRulesJoinTheMemberAddressAndItsSubnet) {
  struct Case {
    const char* address;
    int prefix;
    const char* local;
    qm::JsonValue remote;
  } cases[] = {
      {"10.147.20.5", 24, "10.147.20.5", Prefix("10.147.20.0", 24)},
      {"10.147.20.5", 32, "10.147.20.5", qm::JsonValue("10.147.20.5")},
      {"10.1.2.3", 8, "10.1.2.3", Prefix("10.0.0.0", 8)},
      {"010.147.020.005 trailing", 16, "10.147.20.5", Prefix("10.147.0.0", 16)},  // written again from numbers
  };
  // Both tunnel rules have the same comment whatever the address, so each case must replace the
  // pair of the case before; two rules remain at the end.
  for (const Case& c : cases) {
    EXPECT_EQ(qm::AllowTunnelSubnet(c.address, c.prefix), 0) << c.address;
    auto in = Named("Quelmora Tunnel In");
    auto out = Named("Quelmora Tunnel Out");
    ASSERT_EQ(in.size(), 1u) << c.address;
    ASSERT_EQ(out.size(), 1u) << c.address;
    EXPECT_EQ(in[0].chain, "input");
    EXPECT_EQ(out[0].chain, "output");
    ExpectMatch(in[0], 0, "ip", "daddr", qm::JsonValue(c.local));
    ExpectMatch(in[0], 1, "ip", "saddr", c.remote);
    ExpectAccept(in[0], 2);
    ExpectMatch(out[0], 0, "ip", "saddr", qm::JsonValue(c.local));
    ExpectMatch(out[0], 1, "ip", "daddr", c.remote);
    ExpectAccept(out[0], 2);
  }
  EXPECT_EQ(Rules().size(), 2u);
}

TEST_F(FirewallRulesTest, CommandsRunInOrderThroughAWrapper) {
  ASSERT_EQ(qm::AllowUdpPort(19972), 0);  // so that the second round has rules to delete
  std::string pattern = (std::filesystem::temp_directory_path() / "qmfw-wrap-XXXXXX").string();
  // mkdtemp writes the final name into pattern itself, so dir can be taken from it only
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  std::string log = (dir / "calls.log").string();
  std::string wrapper = (dir / "nft").string();
  {
    // The script logs its arguments and, for -f, copies the transaction from standard input into
    // the log on its way to the real nft, whose status ends the pipeline and is passed on. The
    // enclosing block closes the stream, so the script is complete before it is run.
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nprintf 'ARGS %s\\n' \"$*\" >> '" << log << "'\n"
      << "if [ \"$1\" = \"-f\" ]; then tee -a '" << log << "' | '" << platform::ProgramPath("nft")
      << "' \"$@\"; exit $?; fi\nexec '" << platform::ProgramPath("nft") << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  qm::SetFirewallTarget({wrapper, ns_});

  EXPECT_EQ(qm::AllowUdpPort(19972), 0);
  std::string calls = ReadAll(log);
  // Per rule: the listing that finds the old rule's handle, then one transaction that deletes it and adds.
  size_t list1 = calls.find("ARGS -j list table inet quelmora");
  size_t tx1 = calls.find("ARGS -f -", list1);
  size_t del1 = calls.find("delete rule inet quelmora input handle", tx1);
  // Searched from the start of the log, unlike the deletes, so the comparison with del1 is what
  // proves that the delete comes first.
  size_t add1 = calls.find("add rule inet quelmora input udp dport 19972 accept comment \"Quelmora P2P UDP 19972 In\"");
  size_t list2 = calls.find("ARGS -j list table inet quelmora", add1);
  size_t tx2 = calls.find("ARGS -f -", list2);
  size_t del2 = calls.find("delete rule inet quelmora output handle", tx2);
  size_t add2 = calls.find("add rule inet quelmora output udp sport 19972 accept comment \"Quelmora P2P UDP 19972 Out\"");
  // Has to precede the comparisons: npos is the largest size_t, so a missing last entry would pass
  // as "later".
  for (size_t p : {list1, tx1, del1, add1, list2, tx2, del2, add2}) ASSERT_NE(p, std::string::npos) << calls;
  EXPECT_LT(list1, tx1);
  EXPECT_LT(tx1, del1);
  EXPECT_LT(del1, add1);
  EXPECT_LT(add1, list2);
  EXPECT_LT(list2, tx2);
  EXPECT_LT(tx2, del2);
  EXPECT_LT(del2, add2);

  // Refused input runs nothing at all.
  std::filesystem::remove(log);
  // The log was just removed, and the wrapper would create it again on any run, so its absence
  // afterwards shows that nft was not started. Prefixes 0 and 33 lie just outside the accepted
  // range.
  struct Bad {
    const char* address;
    int prefix;
  } bad[] = {{nullptr, 24}, {"", 24}, {"10.147.20.5", 0}, {"10.147.20.5", 33}, {"10.147.20", 24},
             {"256.1.2.3", 24}, {"a.b.c.d", 24}};
  for (const Bad& b : bad) EXPECT_EQ(qm::AllowTunnelSubnet(b.address, b.prefix), -1) << (b.address ? b.address : "null");
  EXPECT_EQ(qm::AllowUdpPort(0), -1);
  EXPECT_EQ(qm::AllowTcpPort(65536), -1);
  EXPECT_FALSE(std::filesystem::exists(log));
  std::filesystem::remove_all(dir);
}

TEST_F(FirewallRulesTest, ATransactionThatLostARaceListsAgainAndIsTriedOnceMore) {
  // Gives the first listing a handle to delete; without it there would be nothing to lose.
  ASSERT_EQ(qm::AllowTcpPort(9740), 0);
  // Another process removes the listed rule just before the first transaction runs: its delete by handle fails.
  std::string pattern = (std::filesystem::temp_directory_path() / "qmfw-race-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  const std::string nft = platform::ProgramPath("nft");
  const std::string wrapper = (dir / "nft").string();
  const std::string log = (dir / "calls.log").string();
  {
    std::ofstream w(wrapper);
    // The marker file "raced" makes the flush happen on the first -f only. That transaction then
    // names a handle that is gone and fails as a whole, its add included; the second finds the
    // marker and goes straight through.
    w << "#!/bin/sh\nprintf 'ARGS %s\\n' \"$*\" >> '" << log << "'\n"
      << "if [ \"$1\" = \"-f\" ] && [ ! -e '" << (dir / "raced").string() << "' ]; then touch '"
      << (dir / "raced").string() << "'; '" << nft << "' flush chain inet quelmora input; fi\n"
      << "exec '" << nft << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  qm::SetFirewallTarget({wrapper, ns_});
  EXPECT_EQ(qm::AllowTcpPort(9740), 0);
  // Named calls the real nft directly, so its listing does not enter the log and the counts below
  // stay exact.
  EXPECT_EQ(Named("Quelmora P2P TCP 9740 In").size(), 1u);
  const std::string calls = ReadAll(log);
  size_t lists = 0, transactions = 0;
  // Stepping one past each hit keeps the same line from being counted again.
  for (size_t p = 0; (p = calls.find("ARGS -j list table inet quelmora", p)) != std::string::npos; ++p) ++lists;
  for (size_t p = 0; (p = calls.find("ARGS -f -", p)) != std::string::npos; ++p) ++transactions;
  EXPECT_EQ(lists, 2u) << calls;
  EXPECT_EQ(transactions, 2u) << calls;
  std::filesystem::remove_all(dir);
}

// Needs neither root nor a namespace, so it stands outside the fixture. It covers a program that
// does not exist, one that starts but exits with failure, and a relative path.
TEST(FirewallRunnerTest, MissingOrFailingNftFailsEveryBuilder) {
  for (const char* nft : {"/nonexistent/nft", "/bin/false", "relative/nft"}) {
    qm::SetFirewallTarget({nft, ""});
    EXPECT_EQ(qm::AllowUdpPort(19972), -1) << nft;
    EXPECT_EQ(qm::AllowTcpPort(9740), -1) << nft;
    EXPECT_EQ(qm::AllowTunnelSubnet("10.147.20.5", 24), -1) << nft;
  }
  // No TearDown runs here, so the target has to be put back by hand.
  qm::SetFirewallTarget({});
}

}  // namespace
