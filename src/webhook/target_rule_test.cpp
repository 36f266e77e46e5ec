#include "webhook/target_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/strings.h"

namespace oxvane::webhook {
namespace {

using httpclient::IPAddress;
using httpclient::ParseIP;
using ::testing::HasSubstr;

// Names resolve from a fixed table: no name server is asked.
Result<std::vector<IPAddress>> TableResolver(const Context&, std::string_view host) {
  if (std::optional<IPAddress> lit = ParseIP(host)) return std::vector<IPAddress>{*lit};
  auto list = [](std::initializer_list<const char*> texts) {
    std::vector<IPAddress> out;
    for (const char* t : texts) out.push_back(*ParseIP(t));
    return out;
  };
  if (host == "public.test") return list({"93.184.216.34"});
  if (host == "mixed.test") return list({"93.184.216.34", "169.254.169.254"});
  if (host == "lan.test") return list({"93.184.216.34", "192.168.1.10"});
  return Errorf("lookup {}: no such host", host);
}

TEST(TargetRuleTest, ClassifiesAddresses) {
  struct Case {
    const char* address;
    AddressClass want;
  };
  const Case cases[] = {
      {"169.254.169.254", AddressClass::kLinkLocal},
      {"::ffff:169.254.169.254", AddressClass::kLinkLocal},
      {"fe80::1", AddressClass::kLinkLocal},
      {"febf::1", AddressClass::kLinkLocal},
      {"127.0.0.1", AddressClass::kLoopback},
      {"127.255.0.9", AddressClass::kLoopback},
      {"::ffff:127.0.0.1", AddressClass::kLoopback},
      {"::1", AddressClass::kLoopback},
      {"10.1.2.3", AddressClass::kPrivate},
      {"172.16.0.1", AddressClass::kPrivate},
      {"172.31.255.255", AddressClass::kPrivate},
      {"192.168.0.1", AddressClass::kPrivate},
      {"::ffff:10.0.0.1", AddressClass::kPrivate},
      {"fc00::1", AddressClass::kPrivate},
      {"fd12:3456::1", AddressClass::kPrivate},
      {"0.0.0.0", AddressClass::kUnspecified},
      {"0.1.2.3", AddressClass::kUnspecified},
      {"::", AddressClass::kUnspecified},
      {"100.64.0.1", AddressClass::kShared},
      {"100.127.255.255", AddressClass::kShared},
      {"224.0.0.1", AddressClass::kMulticast},
      {"239.255.255.250", AddressClass::kMulticast},
      {"ff02::1", AddressClass::kMulticast},
      {"172.32.0.1", AddressClass::kPublic},
      {"172.15.255.255", AddressClass::kPublic},
      {"100.128.0.1", AddressClass::kPublic},
      {"169.253.0.1", AddressClass::kPublic},
      {"8.8.8.8", AddressClass::kPublic},
      {"::ffff:8.8.8.8", AddressClass::kPublic},
      {"2001:4860:4860::8888", AddressClass::kPublic},
      {"fec0::1", AddressClass::kPublic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(Classify(*ParseIP(c.address))), ToString(c.want)) << c.address;
  }
}

TEST(TargetRuleTest, LinkLocalIsRefusedWhateverTheSetting) {
  std::atomic<bool> allowed{true};
  TargetRule rule([&] { return allowed.load(); }, TableResolver);
  struct Case {
    const char* host;
    bool allowed_setting;
    const char* error;  // "" = accepted
  };
  const Case cases[] = {
      {"169.254.169.254", true,
       "target_url host \"169.254.169.254\" resolves to a link-local address (169.254.169.254) -- "
       "webhooks may not target link-local addresses (this includes cloud metadata endpoints)"},
      {"::ffff:169.254.169.254", true, "resolves to a link-local address (169.254.169.254)"},
      {"mixed.test", true, "resolves to a link-local address (169.254.169.254)"},
      {"127.0.0.1", true, ""},
      {"lan.test", true, ""},
      {"public.test", true, ""},
      {"127.0.0.1", false,
       "target_url host \"127.0.0.1\" resolves to a loopback address (127.0.0.1) -- webhooks may "
       "not target loopback addresses"},
      {"::ffff:127.0.0.1", false, "resolves to a loopback address (127.0.0.1)"},
      {"lan.test", false, "resolves to a private address (192.168.1.10)"},
      {"0.0.0.0", false, "resolves to an unspecified address (0.0.0.0)"},
      {"100.64.1.1", false, "resolves to a shared address (100.64.1.1)"},
      {"224.0.0.251", false, "resolves to a multicast address (224.0.0.251)"},
      {"public.test", false, ""},
      {"no-such-host.invalid", true,
       "could not resolve target_url host \"no-such-host.invalid\": lookup no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    allowed = c.allowed_setting;
    Status st = rule.ValidateTargetHost(Context::Background(), c.host);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st.ok()) << c.host << ": " << st.message();
    } else {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.host;
    }
  }
}

// The system resolver reads the numeric spellings that URL parsers accept
// (decimal, hexadecimal, octal, shortened), so each is judged as the address
// it names.
TEST(TargetRuleTest, NumericSpellingsAreJudgedAsTheirAddress) {
  TargetRule rule([] { return false; });
  const std::pair<const char*, const char*> cases[] = {
      {"2130706433", "resolves to a loopback address (127.0.0.1)"},
      {"0177.0.0.1", "resolves to a loopback address (127.0.0.1)"},
      {"127.1", "resolves to a loopback address (127.0.0.1)"},
      {"0xa9fea9fe", "resolves to a link-local address (169.254.169.254)"},
      {"0x0a000001", "resolves to a private address (10.0.0.1)"},
  };
  for (const auto& [host, error] : cases) {
    EXPECT_THAT(rule.ValidateTargetHost(Context::Background(), host).message(), HasSubstr(error))
        << host;
  }
}

TEST(TargetRuleTest, DialCheckNamesAddressClassAndHost) {
  std::atomic<bool> allowed{false};
  TargetRule rule([&] { return allowed.load(); });
  EXPECT_EQ(rule.CheckDial(*ParseIP("169.254.169.254"), "meta.test").message(),
            "refusing to dial link-local address 169.254.169.254 (resolved from \"meta.test\")");
  EXPECT_EQ(rule.CheckDial(*ParseIP("::1"), "localhost").message(),
            "refusing to dial loopback address ::1 (resolved from \"localhost\")");
  EXPECT_TRUE(rule.CheckDial(*ParseIP("8.8.8.8"), "dns.test").ok());
  // The setting is read on every check.
  allowed = true;
  EXPECT_TRUE(rule.CheckDial(*ParseIP("::1"), "localhost").ok());
  EXPECT_FALSE(rule.CheckDial(*ParseIP("fe80::1"), "x").ok());
  // With no setting installed private targets count as allowed.
  TargetRule open(nullptr);
  EXPECT_TRUE(open.CheckDial(*ParseIP("10.0.0.1"), "x").ok());
  EXPECT_FALSE(open.CheckDial(*ParseIP("169.254.1.1"), "x").ok());
}

}  // namespace
}  // namespace oxvane::webhook

namespace oxvane::webhook {
namespace {

TEST(TargetURLHostTest, SchemesHostsAndPorts) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: error below
    const char* error;
  };
  const Case cases[] = {
      {"http://hooks.example.com/in", "hooks.example.com", ""},
      {"HTTPS://Hooks.Example.com:8443/in?x=1", "Hooks.Example.com", ""},
      {"http://user:pw@10.0.0.1:80", "10.0.0.1", ""},
      {"http://[::1]:9000/x", "::1", ""},
      {"http://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254", ""},
      {"ftp://files.example.com/x", nullptr, "target_url must use http or https"},
      {"/just/a/path", nullptr, "target_url must use http or https"},
      {"mailto:a@b.c", nullptr, "target_url must use http or https"},
      {"hooks.example.com/in", nullptr, "target_url is not a valid URL"},
      {"", nullptr, "target_url is not a valid URL"},
      {"http://", nullptr, "target_url is not a valid URL"},
      {"http:opaque", nullptr, "target_url is not a valid URL"},
      {"http://a b/", nullptr, "target_url is not a valid URL"},
      {"http://host:port/", nullptr, "target_url is not a valid URL"},
      {"http://[::1/", nullptr, "target_url is not a valid URL"},
      {"1http://x/", nullptr, "target_url is not a valid URL"},
  };
  for (const Case& c : cases) {
    Result<std::string> host = TargetURLHost(c.url);
    if (c.host != nullptr) {
      ASSERT_TRUE(host.ok()) << c.url << ": " << host.status().message();
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host.ok()) << c.url;
      EXPECT_EQ(host.status().message(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace oxvane::webhook
