#pragma once

// The rule for the requests a rendered document makes (images, fonts, style
// sheets, scripts): the browser sends none of them itself. Each http or https
// request is resolved here once, refused when any address of its host is
// loopback, private, link-local, unspecified, shared (100.64.0.0/10) or
// multicast (IPv4-mapped forms included), and otherwise fetched by the
// outgoing HTTP client pinned to the addresses just checked (every hop of a
// redirect checked again) and handed to the page. Any table writer can put an
// image URL into a Markdown cell, so this rule does not follow the webhooks'
// private-targets setting. Other schemes are refused, except the page-local
// ones (data:, blob:, about:), which never reach the network.

#include <chrono>
#include <cstddef>

#include "lib/cdp/browser.h"
#include "webhook/target_rule.h"

namespace oxvane::documents {

class SubrequestGuard {
 public:
  struct Limits {
    size_t max_body_bytes = 16 << 20;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    int max_redirects = 5;
  };

  // Public addresses only.
  SubrequestGuard();
  // Under another address rule: for tests that serve sub-requests from loopback.
  SubrequestGuard(webhook::TargetRule rule, Limits limits);

  cdp::Decision Decide(const Context& ctx, const cdp::PausedRequest& request) const;

 private:
  webhook::TargetRule rule_;
  Limits limits_;
};

}  // namespace oxvane::documents
