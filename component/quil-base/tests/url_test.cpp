/*
 * Checks Url against node's own URL class and against fixed expectations. The node-backed tests
 * send a JSON object of cases through ask_node, which runs a script in a child process, and
 * compare the answers with Url's by index; without node they skip. The remaining tests need no
 * node: they pin the components of a parsed URL, the refusals and their messages, and the
 * agreement of with_target and with_target_into with from_parts.
 */
#include "quil_base/base/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quil_platform/temp_dir.h"

namespace url_test {

using quil_base::ErrorCode;
using quil_base::base::Url;

namespace {

// Runs node's WHATWG URL implementation over the cases and returns its answers.
// Null when node is not installed.
std::optional<nlohmann::json> ask_node(const nlohmann::json& cases) {
  // An absent node gives nullopt, which the callers turn into a skipped test. Trouble later on,
  // such as output that is not JSON, surfaces as an exception instead.
  if (!std::filesystem::exists("/usr/bin/node")) return std::nullopt;
  // Unique across processes: test processes of one binary run side by side.
  auto dir = quil_platform::temp_dir::make_unique_dir(std::filesystem::temp_directory_path(), "url_test").value();
  // The stream is a temporary, so it is flushed and closed at the end of this statement. Both
  // files are therefore complete on disk before node starts; a named stream would still be holding
  // bytes in its buffer.
  std::ofstream(dir / "cases.json") << cases.dump();
  // The script reads all four lists, so every key must be present even when its list is empty. A
  // URL that node's constructor throws on becomes null in abs and join, which is how the tests
  // recognise a refusal. The results keep the order of the input, so index i answers case i.
  std::ofstream(dir / "run.js") << R"JS(
const fs = require('fs');
const c = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const href = (f) => { try { return f().href; } catch (e) { return null; } };
const out = {
  abs: c.abs.map(s => href(() => new URL(s))),
  join: c.join.map(([b, r]) => href(() => new URL(r, b))),
  pairs: c.pairs.map(s => [...new URL(s).searchParams]),
  setq: c.setq.map(([s, q]) => { const u = new URL(s); u.search = q; return u.href; }),
};
process.stdout.write(JSON.stringify(out));
)JS";
  std::string cmd = "/usr/bin/node " + (dir / "run.js").string() + " " + (dir / "cases.json").string();
  std::string text;
  // The pipe is drained until fread returns 0 and only then closed, so an answer larger than the
  // buffer or the pipe arrives whole.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  // The folder goes before the parse, so a parse that throws leaves nothing behind in the
  // temporary directory.
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(text);
}

}  // namespace

// Absolute URLs: our serialisation must match node's for every case it accepts, and we
// must refuse exactly what it refuses.
TEST(Url, ParsesLikeNodeUrl) {
  const std::vector<std::string> abs = {
      "http://EXAMPLE.com:80/a^b/`{}|?q=^`' x#f ^`",
      "HTTP://a.b:0443/",
      "https://a:443/x/../y/./z",
      "http://0x7f.1/",
      "http://0300.0250.1/",
      "http://4294967295/",
      "http://1.2.3/",
      "http://0x/",
      "http://h.1a/",
      "http://[::FFFF:1.2.3.4]:8080/p",
      "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2:0:0:0:3]/x y",
      "http://[0:0:1::]/",
      "http://[::]/",
      "http://[1::]/",
      "http://[1:2:3:4:5:6:7:8]/",
      "http://u:p@h/",
      "http://u:@h/",
      "http://:p@h/",
      "http://a@b@h/",
      "http://u%20x:p:q@h/",
      "http://h/%2e%2E/x",
      "http://h/a/%2e",
      "http://h/a/..",
      "http://h/a/../../..",
      "http://h//a//b/",
      "ws://h:80/",
      "wss://h:443/x",
      "wss://h:444/x",
      "http://h/a b?c d#e f",
      "http:\\\\h\\a\\b",
      "http://h?x",
      "http://h#f",
      "http://h/?",
      "http://h/#",
      "http://h/?a=1#x?y#z",
      "  http://h/x  ",
      "ht\ttp://h/\nx",
      "http://h:/",
      "http:h/x",
      "http:///h/x",
      "https://xn--nxasmq6b.com/",
      "http://h/\xC3\xBC?q=\xC3\xBC#\xC3\xBC",
      "http://h/%zz%4",
      "http://H%41st/",
      // refused by both
      "http://h:65536/",
      "http://h:12a/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3]/",
      "http://1.2.3.256/",
      "http://1.2.3.4.5/",
      "http://4294967296/",
      "http:///",
      "http://u@/",
      "http://:80/",
      "http://a b/",
      "http://a<b/",
      "http://a%00b/",
      "http://a^b/",
      "/relative",
      "",
  };
  // The lists this test does not use are sent as empty arrays, because the script calls map on
  // each of them.
  nlohmann::json cases = {{"abs", abs}, {"join", nlohmann::json::array()}, {"pairs", nlohmann::json::array()},
                          {"setq", nlohmann::json::array()}};
  auto node = ask_node(cases);
  if (!node) GTEST_SKIP() << "node is not installed";
  for (size_t i = 0; i < abs.size(); ++i) {
    auto ours = Url::parse(abs[i]);
    const auto& theirs = (*node)["abs"][i];
    // A null from node means its constructor threw, so ours must fail too, and with UrlError. The
    // message reads ours only if it holds a value.
    if (theirs.is_null()) {
      EXPECT_FALSE(ours) << abs[i] << " -> " << (ours ? ours->as_str() : "");
      if (!ours) {
        EXPECT_EQ(ours.error().code(), ErrorCode::UrlError);
      }
    } else {
      // ASSERT and not EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(ours) << abs[i] << ": " << ours.error().to_string();
      EXPECT_EQ(ours->as_str(), theirs.get<std::string>()) << abs[i];
    }
  }
}

// Covers what is normalised and what is kept: scheme and host go to lower case, user name and
// password keep theirs. A missing port or query is nullopt, while a bare question mark gives an
// empty query, so the two remain distinguishable. For ws without a port, port is nullopt but
// port_or_known_default answers 80.
TEST(Url, ComponentsOfAParsedUrl) {
  auto u = Url::parse("HTTPS://User:Pw@[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host_str(), "[::1]");
  EXPECT_EQ(u->host_kind(), Url::HostKind::Ipv6);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  // logs see neither user info nor query nor fragment
  EXPECT_EQ(u->redacted(), "https://[::1]:8443/a/b");

  auto d = Url::parse("ws://Host.Example/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host_str(), "host.example");
  EXPECT_EQ(d->port(), std::nullopt);
  EXPECT_EQ(d->port_or_known_default(), 80);
  EXPECT_EQ(d->query(), std::nullopt);
  auto empty_query = Url::parse("http://h/p?");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), "");
}

// A URL made from an authority gives the URL of another target on that authority, the
// same as from_parts of the two, user info and port kept; a target that from_parts
// reads only joined to its authority is left to it. Written into one URL over and over
// (a server connection's), each result is the same: nothing of the URL before stays.
TEST(Url, WithTargetEqualsFromPartsOnTheSameAuthority) {
  // The authorities cover a host in mixed case, user info, an IPv6 literal with a port, a numeric
  // host with the default port of http, and a bare host.
  const std::string_view authorities[] = {"Example.COM:8080", "u:p@h", "[::1]:1325", "0x7f.1:80", "h"};
  const std::string_view targets[] = {"/", "/a/./b/../c?x=1&y=%zz#f", "//x//y/", "/a?b?c", "/?", "/#", "/\\x", "/caf\xc3\xa9"};
  // Starts with every part set.
  auto reused = Url::parse("https://user:pw@first.example:444/p/q/r?query=1#fragment");
  // This URL is never reset between rounds, so leftovers would show. For example, the target with
  // a query and fragment is followed by one with neither, and the authority with u:p by one
  // without user info.
  ASSERT_TRUE(reused);
  for (auto authority : authorities) {
    auto root = Url::from_parts("http", authority, "/");
    ASSERT_TRUE(root) << authority;
    for (auto target : targets) {
      SCOPED_TRACE(std::string(authority) + " " + std::string(target));
      auto whole = Url::from_parts("http", authority, target);
      auto on_root = root->with_target(target);
      ASSERT_TRUE(whole);
      ASSERT_TRUE(on_root);
      ASSERT_TRUE(root->with_target_into(target, *reused));
      // The parts are compared as well as the text, because a part left wrong by with_target_into
      // need not show in as_str.
      for (const Url* u : {&*on_root, &*reused}) {
        EXPECT_EQ(u->as_str(), whole->as_str());
        EXPECT_EQ(u->scheme(), whole->scheme());
        EXPECT_EQ(u->host_str(), whole->host_str());
        EXPECT_EQ(u->host_kind(), whole->host_kind());
        EXPECT_EQ(u->username(), whole->username());
        EXPECT_EQ(u->password(), whole->password());
        EXPECT_EQ(u->port(), whole->port());
        EXPECT_EQ(u->path(), whole->path());
        EXPECT_EQ(u->query(), whole->query());
        EXPECT_EQ(u->fragment(), whole->fragment());
        EXPECT_TRUE(*u == *whole);
      }
    }
  }
  auto root = Url::from_parts("http", "h", "/");
  ASSERT_TRUE(root);
  const std::string before = reused->as_str();
  // These targets mean something else alone than joined to the authority: h followed by p would
  // read as the host hp, and URL parsing strips tabs, newlines and outer spaces. Both calls must
  // refuse them, and the failed with_target_into must leave its output as it was.
  for (std::string_view target : {"", "p", "?q", " /a", "/a\tb", "/a\n"}) {
    EXPECT_FALSE(root->with_target(target)) << target;
    EXPECT_FALSE(root->with_target_into(target, *reused)) << target;
    EXPECT_EQ(reused->as_str(), before);
  }
}

// We refuse what we cannot serve faithfully instead of mangling it.
TEST(Url, RefusesOtherSchemesAndInternationalHosts) {
  // These cases stand apart from the node comparison because node accepts several of them, such as
  // ftp, and turns international hosts into punycode. The split literal is needed: a hex escape
  // swallows all hex digits after it, so the c of the next word would become part of the escape.
  struct Case { const char* text; const char* msg; };
  const Case cases[] = {
      {"ftp://h/", "unsupported URL scheme"},
      {"file:///etc/passwd", "unsupported URL scheme"},
      {"mailto:a@b", "unsupported URL scheme"},
      {"http://b\xC3\xBC" "cher.de/", "invalid international domain name"},
      {"http://%C3%BC/", "invalid international domain name"},
      {"no scheme", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().code(), ErrorCode::UrlError);
    EXPECT_EQ(u.error().msg(), c.msg) << c.text;
  }
}

// Covers relative references against a base. The last path segment is replaced, so a/b with c
// gives /a/c, and surplus dot-dot steps stop at the root. An empty reference keeps the query and
// drops the fragment, and http:c on an http base is read as relative.
TEST(Url, JoinsLikeNodeUrl) {
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"http://h/a/b?q#f", "c"},
      {"http://h/a/b", "../c"},
      {"http://h/a/b", "../../../c"},
      {"http://h/a/b", "."},
      {"http://h/a/b", "./"},
      {"http://h/a/b", "/x?y"},
      {"http://h/a/b?q#f", "?z"},
      {"http://h/a/b?q#f", "#g"},
      {"http://h/a/b?q#f", ""},
      {"http://h:8080/a", "//other:80/p"},
      {"http://u:p@h/a", "/x"},
      {"http://u:p@h/a", "//g/x"},
      {"https://h/a", "http://x/y"},
      {"http://h/a/b", "http:c"},
      {"http://h/a/b", "http://g"},
      {"http://h/", "\\\\x\\y"},
      {"http://meta.example:1423/", "commit"},
      {"http://meta.example:1423/base/", "nonce?id=abc"},
      {"http://h/a/", "b c?d e"},
      {"http://h/a/", "//"},
  };
  nlohmann::json j = nlohmann::json::array();
  // As j is an array, push_back appends each pair as a two-element array, the shape the script
  // takes apart as base and reference.
  for (const auto& [b, r] : joins) j.push_back({b, r});
  nlohmann::json cases = {{"abs", nlohmann::json::array()}, {"join", j}, {"pairs", nlohmann::json::array()},
                          {"setq", nlohmann::json::array()}};
  auto node = ask_node(cases);
  if (!node) GTEST_SKIP() << "node is not installed";
  for (size_t i = 0; i < joins.size(); ++i) {
    auto base = Url::parse(joins[i].first);
    ASSERT_TRUE(base) << joins[i].first;
    auto ours = base->join(joins[i].second);
    const auto& theirs = (*node)["join"][i];
    if (theirs.is_null()) {
      EXPECT_FALSE(ours) << joins[i].first << " + " << joins[i].second;
    } else {
      ASSERT_TRUE(ours) << joins[i].first << " + " << joins[i].second << ": " << ours.error().to_string();
      EXPECT_EQ(ours->as_str(), theirs.get<std::string>()) << joins[i].first << " + " << joins[i].second;
    }
  }
}

// Query decoding and query replacement against node. In the first case the empty piece between two
// ampersands yields no pair, c has an empty value and the pair before access_token an empty key; a
// plus becomes a space, while %2B becomes a plus. In the second, only the first equals sign
// splits, so y is a=b.
TEST(Url, QueryPairsAndSetQueryMatchNode) {
  const std::vector<std::string> pairs = {
      "http://h/?a=1&b=x%20y+z&&c&=v&access_token=Ab%2B",
      "http://h/?x=%zz&y=a=b&%41=%42",
      "http://h/",
  };
  const std::vector<std::pair<std::string, std::string>> setq = {
      {"http://h/p#f", "a b&c=\"d\"'<>"},
      {"http://h/p?old", "id=5aF\xC3\xBC"},
  };
  nlohmann::json sq = nlohmann::json::array();
  for (const auto& [u, q] : setq) sq.push_back({u, q});
  nlohmann::json cases = {{"abs", nlohmann::json::array()}, {"join", nlohmann::json::array()}, {"pairs", pairs},
                          {"setq", sq}};
  auto node = ask_node(cases);
  if (!node) GTEST_SKIP() << "node is not installed";
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto u = Url::parse(pairs[i]);
    ASSERT_TRUE(u);
    // Begun as an array so that a URL without a query compares equal to node's empty list; a
    // default json value would be null.
    nlohmann::json ours = nlohmann::json::array();
    for (const auto& [k, v] : u->query_pairs()) ours.push_back({k, v});
    EXPECT_EQ(ours, (*node)["pairs"][i]) << pairs[i];
  }
  for (size_t i = 0; i < setq.size(); ++i) {
    auto u = Url::parse(setq[i].first);
    ASSERT_TRUE(u);
    // set_query must replace an old query, escape what needs it and leave the fragment in place,
    // as assigning search does in node.
    u->set_query(setq[i].second);
    EXPECT_EQ(u->as_str(), (*node)["setq"][i].get<std::string>());
  }
  auto u = Url::parse("http://h/p?x#f");
  ASSERT_TRUE(u);
  // nullopt removes the query together with its question mark, unlike an empty query, which keeps
  // the mark.
  u->set_query(std::nullopt);
  EXPECT_EQ(u->as_str(), "http://h/p#f");
}

}  // namespace url_test
