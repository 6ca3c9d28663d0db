/*
 * Checks the exact text of links into the web application, comparing whole URLs so that a change
 * in a path, an escape or a slash shows up. One table feeds ids, rows and nodes through the link
 * builders over several bases. A second test takes the base from the application's info and
 * requires the sealer's share link to equal the one built from the encoded secret, so the two ways
 * of making it cannot drift apart. Nothing is fetched, so the addresses need not exist.
 */
#include "Varnel/sharing/web_links.h"

#include <gtest/gtest.h>

#include "Varnel/environment/drive_environment.h"
#include "Varnel/sharing/share_sealer.h"

namespace varnel {
namespace {

// The text must be a valid URL, because the parse result is dereferenced without a check.
Url url(const char* text) { return *Url::parse(text); }

NodeRecord row(std::optional<std::string> id, std::optional<std::string> parentId,
               DriveNodeType type) {
  NodeRecord record;
  record.id = std::move(id);
  record.parentId = std::move(parentId);
  record.type = type;
  return record;
}

DriveNode node(std::string id, std::optional<std::string> parentId, DriveNodeType type) {
  DriveNode value{};
  value.id = std::move(id);
  value.parentId = std::move(parentId);
  value.type = type;
  return value;
}

// A folder links to its own page, a file to its parent's: file f2 in p1 gives /drive/folders/p1.
// With no id, no parent or the id "root" the link is plain /drive. Ids and fragments are
// percent-encoded, so a b#c% becomes a%20b%23c%25, and a slash in an id cannot start a new path
// segment. A query on the base stays behind the added path.
TEST(WebLinks, BuildsEveryPageOnTheGivenBase) {
  const Url base = url("https://web.example.test/");
  const auto folder = DriveNodeType::folder;
  const auto file = DriveNodeType::file;
  struct Case {
    const char* what;
    Url link;
    const char* expected;
  } cases[] = {
      {"share", WebLinks::share("abc", "c2VjcmV0", base),
       "https://web.example.test/s/abc#c2VjcmV0"},
      {"share, empty fragment", WebLinks::share("abc", "", base),
       "https://web.example.test/s/abc#"},
      {"share, fragment escaped", WebLinks::share("abc", "a b#c%", base),
       "https://web.example.test/s/abc#a%20b%23c%25"},
      {"share, id as one segment", WebLinks::share("../x?y#z", "f", base),
       "https://web.example.test/s/..%2Fx%3Fy%23z#f"},
      {"folder, no id", WebLinks::folder(std::nullopt, base), "https://web.example.test/drive"},
      {"folder, root", WebLinks::folder(std::string("root"), base),
       "https://web.example.test/drive"},
      {"folder, id", WebLinks::folder(std::string("abc"), base),
       "https://web.example.test/drive/folders/abc"},
      {"folder, dots", WebLinks::folder(std::string(".."), base),
       "https://web.example.test/drive/folders/%2E%2E"},
      {"folder row", WebLinks::folder(row("f1", "p1", folder), base),
       "https://web.example.test/drive/folders/f1"},
      {"file row", WebLinks::folder(row("f2", "p1", file), base),
       "https://web.example.test/drive/folders/p1"},
      {"file row at the top", WebLinks::folder(row("f3", "root", file), base),
       "https://web.example.test/drive"},
      {"folder node", WebLinks::folder(node("n1", "p2", folder), base),
       "https://web.example.test/drive/folders/n1"},
      {"file node", WebLinks::folder(node("n2", "p2", file), base),
       "https://web.example.test/drive/folders/p2"},
      {"file node at the top", WebLinks::folder(node("n3", std::nullopt, file), base),
       "https://web.example.test/drive"},
      {"settings", WebLinks::settings(base), "https://web.example.test/settings"},
      {"plan", WebLinks::plan(base), "https://web.example.test/plan"},
      {"base without slash", WebLinks::plan(url("https://web.example.test")),
       "https://web.example.test/plan"},
      {"base with a path", WebLinks::share("abc", "f", url("https://web.example.test/app")),
       "https://web.example.test/app/s/abc#f"},
      {"base with a query", WebLinks::settings(url("https://web.example.test/app/?lang=de")),
       "https://web.example.test/app/settings?lang=de"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.link.absoluteString(), c.expected) << c.what;
}

TEST(WebLinks, TheBaseComesFromTheApplicationsInfoAndTheShareLinkMatchesTheSealers) {
  DriveEnvironment environment(
      AppInfo(nlohmann::json{{"DriveWebURL", "https://drive.example.test/web/"}}));
  // Three bytes of 0xab are 24 bits, read six at a time as 42, 58, 46 and 43, which is q6ur in
  // base64url. Sixteen bytes make five such groups and one byte more, written as qw: 22 characters
  // without padding.
  Bytes secret(16, 0xab);
  Url link = ShareSealer::linkURL("652c8f294bf364a4e1af3f19", secret, environment.webURL);
  EXPECT_EQ(link.absoluteString(),
            "https://drive.example.test/web/s/652c8f294bf364a4e1af3f19#q6urq6urq6urq6urq6urqw");
  EXPECT_EQ(
      WebLinks::share("652c8f294bf364a4e1af3f19", "q6urq6urq6urq6urq6urqw", environment.webURL),
      link);
  EXPECT_EQ(WebLinks::plan(environment.webURL).absoluteString(),
            "https://drive.example.test/web/plan");
}

}  // namespace
}  // namespace varnel
