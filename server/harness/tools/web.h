// The built-in agent's web page reader: one GET of an http or https URL, the page turned into
// plain text when it is HTML.
//
//   auto text = web::fetch_url(url);   // the page's text, or the sentence saying what went wrong
//
// It never reaches this computer or a private network: a model that was handed a hostile page
// could otherwise read the person's local services (a database admin page, a cloud metadata
// address, a router) through the agent. Every address a connection is made to, for the URL and for
// each redirect, is checked when the connection is opened, so a name that resolves to a public
// address once and to a local one the next time does not get through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sockaddr;

namespace quorbelin::harness::tools::web {

// The page's text, or the error text for the model.
Result<std::string> fetch_url(const std::string& url);

// An HTML page as plain text: scripts and styles gone, tags dropped (those that start a paragraph,
// a line, a list item, a heading or a table row leave a line break), a few character references
// decoded, lines trimmed and runs of blank lines shrunk to one.
std::string html_to_text(std::string_view html);

// Whether an address is on this computer or a private network: loopback, private, link-local,
// unique-local, shared (carrier-grade NAT) and unspecified addresses, IPv4 and IPv6, including
// IPv4 addresses written as IPv6.
bool is_local(const sockaddr& address);
// The same for an address written as text; false for text that is no address.
bool is_local(std::string_view address);

namespace testing {
// Lets fetch_url reach these addresses (the tests' own loopback server); empty again by default.
void allow(std::vector<std::string> addresses);
// Replaces the time limit of a whole call; zero restores the normal one.
void limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace quorbelin::harness::tools::web
