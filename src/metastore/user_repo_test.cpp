/*
 * Checks the user, session and API-token repositories against one database handle, which the
 * fixture hands to all three once the base set-up has run. Rows are seeded through the
 * repositories, or with raw SQL where a test wants stored text or dependent rows that no
 * repository call has shaped, and are then read back and compared. Failed calls are told apart by
 * error kind, and several tests go on to check that a refused change left the rows alone. Two
 * tests start pairs of threads on one repository to show that the last-admin rule and the address
 * rule hold between simultaneous writers.
 */
#include "metastore/user_repo.h"
#include "metastore/api_token_repo.h"
#include "metastore/session_repo.h"

#include <cctype>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metastore/common.h"
#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Passes the role through StoredRole::FromText, so a test can store a text that names no role,
// such as "Admin" or "editor". The one timestamp fills both created_at and updated_at, which lets
// a later update show up as a difference between the two.
User MakeUser(std::string id, std::string email, std::string role, std::string created) {
  return User{std::move(id), std::move(email), "$2a$10$hash", StoredRole::FromText(role),
              created,       created};
}

// Keeps the order of the input, so a list query's sort order can be checked with ElementsAre.
std::vector<std::string> Ids(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const User& u : users) out.push_back(u.id);
  return out;
}

// Holds the three repositories over the same db_, so a change made through one is visible to the
// others. GoogleTest builds a new fixture object for each test, so the members carry nothing over.
class UserRepoTest : public MigratedDbTest {
 protected:
  void AddUser(const std::string& id, const std::string& role,
               const std::string& created = "2024-01-01T00:00:00Z") {
    OX_ASSERT_OK(users_.Create(ctx_, MakeUser(id, id + "@example.com", role, created)));
  }

  // The repositories start on a null handle only so that the fixture can be constructed; they must
  // not be used before SetUp has replaced them.
  UserRepo users_{nullptr};
  SessionRepo sessions_{nullptr};
  ApiTokenRepo tokens_{nullptr};

  // The base set-up has to run first, because the repositories are built from db_ as it stands at
  // that moment.
  void SetUp() override {
    MigratedDbTest::SetUp();
    users_ = UserRepo(db_);
    sessions_ = SessionRepo(db_);
    tokens_ = ApiTokenRepo(db_);
  }
};

// The role is parsed where the row is read: a text that names no role (in
// any letter case but the exact one) gives no administrator, and it is kept
// as read so that writing the user back leaves it as it was.
TEST_F(UserRepoTest, StoredRoleTextsParseOnReadAndWriteBackUnchanged) {
  struct Case {
    // The text goes into the role column as it is; want is nullopt when it names no role, and
    // admin is what IsAdmin must then answer.
    std::string_view text;
    std::optional<Role> want;
    bool admin;
  };
  // Numbers the users u0 to u6, so the rows of earlier rounds can stay without clashing. The admin
  // count after the loop therefore sees all seven role texts at once and must find just u0.
  int n = 0;
  for (const Case& c : std::vector<Case>{{"admin", Role::kAdmin, true},
                                         {"viewer", Role::kViewer, false},
                                         {"Admin", std::nullopt, false},
                                         {"ADMIN", std::nullopt, false},
                                         {"admin ", std::nullopt, false},
                                         {"editor", std::nullopt, false},
                                         {"", std::nullopt, false}}) {
    EXPECT_EQ(ParseRole(c.text), c.want) << c.text;
    // Only a text that parsed can be checked in the other direction, from role back to text.
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }

    const std::string id = "u" + std::to_string(n++);
    // Raw SQL puts the text straight into the column, so the read below meets it without
    // StoredRole having handled it on the way in.
    Exec(
        "INSERT INTO users (id, email, password_hash, role, created_at, updated_at) "
        "VALUES (?, ?, 'h', ?, 't', 't')",
        {sql::Text(id), sql::Text(id + "@example.com"), sql::Text(c.text)});
    std::optional<User> u = Must(users_.GetByID(ctx_, id));
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->role.value(), c.want) << c.text;
    EXPECT_EQ(u->role.text(), c.text);
    EXPECT_EQ(IsAdmin(*u), c.admin) << c.text;

    OX_ASSERT_OK(users_.Update(ctx_, id, "new-" + u->email, u->role, "t2"));
    EXPECT_EQ(sql::AsText(QueryValue("SELECT role FROM users WHERE id = ?", {sql::Text(id)})),
              c.text);
  }
  // Texts naming no role count as no administrator for the last-admin rule.
  EXPECT_EQ(Must(users_.CountAdmins(ctx_)), 1);
}

TEST_F(UserRepoTest, LookupsMatchExactlyAndMissReturnNothing) {
  OX_ASSERT_OK(
      users_.Create(ctx_, MakeUser("u1", "Ann@Example.com", "viewer", "2024-01-01T00:00:00Z")));
  std::optional<User> by_email = Must(users_.GetByEmail(ctx_, "Ann@Example.com"));
  ASSERT_TRUE(by_email);
  EXPECT_EQ(by_email->id, "u1");
  EXPECT_EQ(by_email->password_hash, "$2a$10$hash");
  // GetByEmail compares letter case too, unlike FindEmailHolder, which the next test covers.
  EXPECT_FALSE(Must(users_.GetByEmail(ctx_, "ann@example.com")));
  EXPECT_TRUE(Must(users_.GetByID(ctx_, "u1")));
  EXPECT_FALSE(Must(users_.GetByID(ctx_, "nope")));

  // The ID is new and only the address repeats, so the address is what the insert fails on. The
  // failure gets a prefix, but must still be recognisable as a unique violation because callers
  // branch on that.
  Status dup =
      users_.Create(ctx_, MakeUser("u2", "Ann@Example.com", "viewer", "2024-01-01T00:00:00Z"));
  EXPECT_THAT(dup.message(), HasSubstr("insert user: "));
  EXPECT_TRUE(IsUniqueViolation(dup));
}

TEST_F(UserRepoTest, EmailHolderIsFoundWhateverTheCaseButNeverTheExcludedUser) {
  OX_ASSERT_OK(
      users_.Create(ctx_, MakeUser("u1", "Ann@Example.com", "viewer", "2024-01-01T00:00:00Z")));
  OX_ASSERT_OK(
      users_.Create(ctx_, MakeUser("u2", "bob@example.com", "viewer", "2024-01-02T00:00:00Z")));
  struct Case {
    // An empty except leaves nobody out.
    std::string email, except, want;  // want: the holder's ID, "" for none
  };
  for (const Case& c : std::vector<Case>{{"ann@example.com", "", "u1"},
                                         {"ANN@EXAMPLE.COM", "u2", "u1"},
                                         {"Ann@Example.com", "u1", ""},
                                         {"ANN@example.com", "u1", ""},
                                         {" ann@example.com", "", ""},
                                         {"ann@example.co", "", ""},
                                         {"BOB@example.com", "u1", "u2"}}) {
    std::optional<User> got = Must(users_.FindEmailHolder(ctx_, c.email, c.except));
    EXPECT_EQ(got ? got->id : "", c.want) << c.email << " except " << c.except;
  }
}

TEST_F(UserRepoTest, CountsAdminsByExactRoleAndFindsTheFirst) {
  // With no users at all the answer is an empty optional, not an error.
  EXPECT_FALSE(Must(users_.FirstAdmin(ctx_)));
  AddUser("v1", "viewer", "2024-01-01T00:00:00Z");
  // a2 is inserted before a1 but created a month later, so FirstAdmin returning a1 shows that
  // creation time decides and not insertion order.
  AddUser("a2", "admin", "2024-03-01T00:00:00Z");
  AddUser("a1", "admin", "2024-02-01T00:00:00Z");
  AddUser("x", "Admin", "2024-01-01T00:00:00Z");  // not exactly "admin"
  EXPECT_EQ(Must(users_.Count(ctx_)), 4);
  EXPECT_EQ(Must(users_.CountAdmins(ctx_)), 2);
  std::optional<User> first = Must(users_.FirstAdmin(ctx_));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a1");
  // Newest first: March, February, then the two users of 1 January. For that tie, v1 before x fits
  // both insertion order and ID order, so this data does not tell which of them decides.
  EXPECT_THAT(Ids(Must(users_.ListAll(ctx_))), ElementsAre("a2", "a1", "v1", "x"));
}

TEST_F(UserRepoTest, ChangesOfUnknownUsersAreNotFound) {
  AddUser("u1", "viewer");
  // Changes address and role in one call. The checks below expect updated_at to move to the given
  // time while created_at keeps its first value.
  OX_EXPECT_OK(users_.Update(ctx_, "u1", "new@example.com", Role::kAdmin, "2024-05-01T00:00:00Z"));
  std::optional<User> u = Must(users_.GetByID(ctx_, "u1"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->email, "new@example.com");
  EXPECT_EQ(u->role, Role::kAdmin);
  EXPECT_EQ(u->created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(u->updated_at, "2024-05-01T00:00:00Z");
  OX_EXPECT_OK(users_.UpdatePassword(ctx_, "u1", "$2a$10$other", "2024-06-01T00:00:00Z"));
  EXPECT_EQ(Must(users_.GetByID(ctx_, "u1"))->password_hash, "$2a$10$other");

  // An update that matches no row must be reported as a missing user instead of passing as a
  // success; password changes and deletes follow the same rule.
  Status update = users_.Update(ctx_, "ghost", "g@example.com", Role::kViewer, "t");
  EXPECT_TRUE(update.Is(kErrUserNotFound));
  EXPECT_EQ(update.message(), "user not found");
  EXPECT_TRUE(users_.UpdatePassword(ctx_, "ghost", "h", "t").Is(kErrUserNotFound));
  EXPECT_TRUE(users_.Delete(ctx_, "ghost").Is(kErrUserNotFound));
  OX_EXPECT_OK(users_.Delete(ctx_, "u1"));
  EXPECT_FALSE(Must(users_.GetByID(ctx_, "u1")));
}

TEST_F(UserRepoTest, SessionsResolveOnlyBeforeExpiry) {
  // No user row for u1 exists here, so a session is stored and resolved without its user being
  // looked up.
  OX_ASSERT_OK(sessions_.Create(
      ctx_, Session{"s1", "u1", "hash1", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"}));
  // The lookup takes the current time as an argument, so expiry is tested without waiting. The end
  // is exclusive: a session expiring at 2024-01-02T00:00:00Z is already gone at that very second.
  struct Case {
    std::string hash, now;
    bool found;
  } cases[] = {
      {"hash1", "2024-01-01T12:00:00Z", true},
      {"hash1", "2024-01-02T00:00:00Z", false},  // expiry reached
      {"hash1", "2024-01-03T00:00:00Z", false},
      {"other", "2024-01-01T12:00:00Z", false},
  };
  for (const Case& c : cases) {
    std::optional<Session> s = Must(sessions_.GetByTokenHash(ctx_, c.hash, c.now));
    EXPECT_EQ(s.has_value(), c.found) << c.hash << " at " << c.now;
    if (s) {
      EXPECT_EQ(s->user_id, "u1");
    }
  }
  // Ending sessions that do not exist succeeds, unlike deleting an unknown user.
  OX_EXPECT_OK(sessions_.DeleteByTokenHash(ctx_, "unknown"));
  OX_EXPECT_OK(sessions_.DeleteAllForUser(ctx_, "unknown"));
  OX_EXPECT_OK(sessions_.DeleteByTokenHash(ctx_, "hash1"));
  // Asks at the time that found the session in the first case, so it is missing because it was
  // deleted and not because it expired.
  EXPECT_FALSE(Must(sessions_.GetByTokenHash(ctx_, "hash1", "2024-01-01T12:00:00Z")));
}

TEST_F(UserRepoTest, PasswordChangeEndsTheOtherSessionsAndTokensWhenAsked) {
  AddUser("u1", "viewer");
  AddUser("u2", "viewer");
  const std::string now = "2024-01-01T12:00:00Z";
  // Created once, outside the loop: this token must survive every round, including the one that
  // ends the tokens of u1.
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t-u2", "u2", "ci", "th-u2", now, {}}));
  struct Case {
    // The token hash of the session to spare; empty spares none.
    std::string keep;
    bool end_tokens;
    std::vector<bool> left;  // h1, h2 of u1; h3 of u2
  } cases[] = {
      {"h1", false, {true, false, true}},   // the caller's own session survives
      {"", true, {false, false, true}},     // an administrator's reset ends all
      {"h3", false, {false, false, true}},  // another user's session is never kept or taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    // The rounds reuse the session IDs s1 to s3, so the previous round's rows have to go first.
    // Tokens are not cleared; their IDs carry the round's keep value instead ("t-h1", "t-",
    // "t-h3") and so stay distinct.
    Exec("DELETE FROM sessions");
    for (auto [id, user, hash] : {std::tuple{"s1", "u1", "h1"}, std::tuple{"s2", "u1", "h2"},
                                  std::tuple{"s3", "u2", "h3"}}) {
      OX_ASSERT_OK(sessions_.Create(ctx_, Session{id, user, hash, now, "2024-01-02T00:00:00Z"}));
    }
    OX_ASSERT_OK(
        tokens_.Create(ctx_, APIToken{"t-" + c.keep, "u1", "ci", "th-" + c.keep, now, {}}));
    OX_ASSERT_OK(
        users_.UpdatePasswordEndingSessions(ctx_, "u1", "$2b$10$new", now, c.keep, c.end_tokens));
    // Collected in the order h1, h2, h3, the same order as Case::left.
    std::vector<bool> left;
    for (const char* hash : {"h1", "h2", "h3"}) {
      left.push_back(Must(sessions_.GetByTokenHash(ctx_, hash, now)).has_value());
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(Must(tokens_.GetByTokenHash(ctx_, "th-" + c.keep)).has_value(), !c.end_tokens);
    EXPECT_TRUE(Must(tokens_.GetByTokenHash(ctx_, "th-u2")));  // another user's stays
    EXPECT_EQ(Must(users_.GetByID(ctx_, "u1"))->password_hash, "$2b$10$new");
  }
  // An unknown user changes nothing, sessions included.
  EXPECT_TRUE(
      users_.UpdatePasswordEndingSessions(ctx_, "ghost", "h", now, "", true).Is(kErrUserNotFound));
  // h3 is the one session the last round left in place, so it must still resolve after the refused
  // call.
  EXPECT_TRUE(Must(sessions_.GetByTokenHash(ctx_, "h3", now)));
}

TEST_F(UserRepoTest, TokensKeepLastUseAndStayWithTheirOwner) {
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t1", "u1", "ci", "h1", "2024-01-01T00:00:00Z", {}}));
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t2", "u1", "cli", "h2", "2024-02-01T00:00:00Z", {}}));
  // Looks at the column itself: a token that was never used holds SQL NULL, not an empty text.
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT last_used_at FROM api_tokens WHERE id = 't1'")));
  std::optional<APIToken> t = Must(tokens_.GetByTokenHash(ctx_, "h1"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->last_used_at);

  OX_EXPECT_OK(tokens_.TouchLastUsed(ctx_, "t1", "2024-03-01T00:00:00Z"));
  // Touching a token that does not exist is not an error.
  OX_EXPECT_OK(tokens_.TouchLastUsed(ctx_, "unknown", "2024-03-01T00:00:00Z"));
  EXPECT_EQ(Must(tokens_.GetByTokenHash(ctx_, "h1"))->last_used_at, "2024-03-01T00:00:00Z");

  std::vector<APIToken> list = Must(tokens_.ListForUser(ctx_, "u1"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "t2");  // newest first

  // ID and owner must both match. The result is the number of rows deleted, so a wrong owner gives
  // 0 and leaves the token usable, while the right one gives 1.
  EXPECT_EQ(Must(tokens_.DeleteForUser(ctx_, "t1", "someone-else")), 0);
  EXPECT_TRUE(Must(tokens_.GetByTokenHash(ctx_, "h1")));
  EXPECT_EQ(Must(tokens_.DeleteForUser(ctx_, "t1", "u1")), 1);
  EXPECT_FALSE(Must(tokens_.GetByTokenHash(ctx_, "h1")));
  OX_EXPECT_OK(tokens_.DeleteAllForUser(ctx_, "u1"));
  EXPECT_TRUE(Must(tokens_.ListForUser(ctx_, "u1")).empty());

  // By name: every owner's token of exactly that name, nothing else.
  OX_ASSERT_OK(
      tokens_.Create(ctx_, APIToken{"t3", "u1", "temp", "h3", "2024-01-01T00:00:00Z", {}}));
  OX_ASSERT_OK(
      tokens_.Create(ctx_, APIToken{"t4", "u2", "temp", "h4", "2024-01-01T00:00:00Z", {}}));
  OX_ASSERT_OK(
      tokens_.Create(ctx_, APIToken{"t5", "u2", "Temp", "h5", "2024-01-01T00:00:00Z", {}}));
  // Removes t3 of u1 and t4 of u2, hence 2; the repeated call finds none left. t5 is named "Temp"
  // and stays, because the name is matched with its letter case.
  EXPECT_EQ(Must(tokens_.DeleteByName(ctx_, "temp")), 2);
  EXPECT_EQ(Must(tokens_.DeleteByName(ctx_, "temp")), 0);
  EXPECT_TRUE(Must(tokens_.GetByTokenHash(ctx_, "h5")));
}

TEST_F(UserRepoTest, AdminTokensCountOnlyForCurrentAdministrators) {
  AddUser("admin", "admin");
  AddUser("viewer", "viewer");
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t1", "viewer", "n", "h1", "t", {}}));
  EXPECT_EQ(Must(tokens_.CountAdminTokens(ctx_)), 0);
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t2", "admin", "n", "h2", "t", {}}));
  // No user has this ID. The token must not count, so of the three tokens only t2 remains.
  OX_ASSERT_OK(tokens_.Create(ctx_, APIToken{"t3", "deleted-user", "n", "h3", "t", {}}));
  EXPECT_EQ(Must(tokens_.CountAdminTokens(ctx_)), 1);
  // Demoting the owner takes t2 out of the count although the token row is unchanged: the count
  // follows the owner's present role.
  OX_ASSERT_OK(users_.Update(ctx_, "admin", "admin@example.com", Role::kViewer, "t"));
  EXPECT_EQ(Must(tokens_.CountAdminTokens(ctx_)), 0);
}

TEST_F(UserRepoTest, DemotionKeepsTheLastAdministrator) {
  AddUser("a1", "admin");
  AddUser("v1", "viewer");
  // The steps build on each other, so their order matters. a1 is refused as the only admin;
  // promoting v1 makes two, which lets a1 go; v1 is then the last one and is refused in turn.
  struct Step {
    std::string id, role;
    const ErrorKind* want;  // nullptr: success
  } steps[] = {
      {"a1", "viewer", &kErrLastAdmin},
      {"v1", "admin", nullptr},   // promotion is never refused
      {"a1", "viewer", nullptr},  // two admins: one may go
      {"v1", "viewer", &kErrLastAdmin},
      {"v1", "admin", nullptr},  // the last admin may keep the role
      {"ghost", "viewer", &kErrUserNotFound},
  };
  for (const Step& s : steps) {
    // Passes the address AddUser already gave this user, so the role is the only thing that
    // changes and no address conflict can interfere.
    Status st = users_.UpdateUnlessLastAdmin(ctx_, s.id, s.id + "@example.com",
                                             StoredRole::FromText(s.role), "t");
    if (s.want == nullptr) {
      EXPECT_TRUE(st.ok()) << s.id << " -> " << s.role << ": " << st.message();
    } else {
      EXPECT_TRUE(st.Is(*s.want)) << s.id << " -> " << s.role << ": " << st.message();
    }
  }
  EXPECT_EQ(Must(users_.CountAdmins(ctx_)), 1);
}

TEST_F(UserRepoTest, ConcurrentDemotionsOfTheLastTwoAdminsLetOnlyOnePass) {
  AddUser("a1", "admin");
  AddUser("a2", "admin");
  // Each thread writes only its own element, and the main thread reads them after both joins, so
  // the array needs no lock.
  Status results[2];
  std::thread t1(
      [&] { results[0] = users_.UpdateUnlessLastAdmin(ctx_, "a1", "a1", Role::kViewer, "t"); });
  std::thread t2(
      [&] { results[1] = users_.UpdateUnlessLastAdmin(ctx_, "a2", "a2", Role::kViewer, "t"); });
  t1.join();
  t2.join();
  // Exactly one call may succeed. If both checked the count while it was still 2, both would pass
  // and no administrator would be left.
  EXPECT_NE(results[0].ok(), results[1].ok())
      << results[0].message() << " / " << results[1].message();
  EXPECT_TRUE(results[0].Is(kErrLastAdmin) || results[1].Is(kErrLastAdmin));
  EXPECT_EQ(Must(users_.CountAdmins(ctx_)), 1);
}

// Addresses that differ only in letter case count as one, also between
// writers that check at the same moment.
TEST_F(UserRepoTest, CreatesAndUpdatesRefuseAnAddressTakenInAnyCase) {
  OX_ASSERT_OK(users_.CreateUnlessEmailTaken(
      ctx_, MakeUser("u1", "Ann@Example.com", "viewer", "2024-01-01T00:00:00Z")));
  EXPECT_TRUE(users_
                  .CreateUnlessEmailTaken(
                      ctx_, MakeUser("u2", "ann@example.COM", "viewer", "2024-01-01T00:00:00Z"))
                  .Is(kErrEmailTaken));
  // The refused create above left no row behind, so the ID u2 is still free.
  OX_ASSERT_OK(users_.CreateUnlessEmailTaken(
      ctx_, MakeUser("u2", "bob@example.com", "admin", "2024-01-01T00:00:00Z")));
  // u2 keeps the admin role in this call, so the last-admin rule has nothing to refuse and only
  // the address held by u1 can be the cause.
  EXPECT_TRUE(users_.UpdateUnlessLastAdmin(ctx_, "u2", "ANN@example.com", Role::kAdmin, "t")
                  .Is(kErrEmailTaken));
  // The user's own address in other letter case is no conflict.
  OX_ASSERT_OK(users_.UpdateUnlessLastAdmin(ctx_, "u1", "ann@example.com", Role::kViewer, "t"));
  // The refused update must not have written anything, and the refused create must not have added
  // a third user.
  EXPECT_EQ(Must(users_.GetByID(ctx_, "u2"))->email, "bob@example.com");
  EXPECT_EQ(Must(users_.Count(ctx_)), 2);

  // Repeats the race with a fresh address each round, c0 to c4, because in a single round the two
  // threads may happen to run one after the other.
  for (int round = 0; round < 5; ++round) {
    const std::string lower = "c" + std::to_string(round) + "@example.com";
    std::string upper = lower;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Status results[2];
    std::thread t1([&] {
      // The IDs differ by their first letter, "x" against "y", so only the address can make the
      // two creates collide.
      results[0] = users_.CreateUnlessEmailTaken(ctx_, MakeUser("x" + lower, lower, "viewer", "t"));
    });
    std::thread t2([&] {
      results[1] = users_.CreateUnlessEmailTaken(ctx_, MakeUser("y" + lower, upper, "viewer", "t"));
    });
    t1.join();
    t2.join();
    EXPECT_NE(results[0].ok(), results[1].ok())
        << results[0].message() << " / " << results[1].message();
    EXPECT_TRUE(results[0].Is(kErrEmailTaken) || results[1].Is(kErrEmailTaken));
  }
}

TEST_F(UserRepoTest, DeleteUnlessLastAdminTakesDependentsOrNothing) {
  AddUser("a1", "admin");
  AddUser("v1", "viewer");
  AddUser("v2", "viewer");
  // Gives each user one row in each of the four dependent tables, so every table starts with three
  // rows.
  for (const char* user : {"a1", "v1", "v2"}) {
    std::string u = user;
    Exec(
        "INSERT INTO sessions (id, user_id, token_hash, created_at, expires_at) "
        "VALUES (?, ?, ?, 't', '9999')",
        {"s-" + u, u, "sh-" + u});
    Exec(
        "INSERT INTO api_tokens (id, user_id, name, token_hash, created_at) "
        "VALUES (?, ?, 'n', ?, 't')",
        {"t-" + u, u, "th-" + u});
    Exec(
        "INSERT INTO table_permissions (id, user_id, meta_table_id, permission, created_at, "
        "updated_at) VALUES (?, ?, 'tbl', 'none', 't', 't')",
        {"p-" + u, u});
    Exec("INSERT INTO user_groups (id, user_id, group_id, created_at) VALUES (?, ?, 'g1', 't')",
         {"m-" + u, u});
  }

  // Both refusals come before any successful delete, so the counts of 3 below show that neither
  // took a user or a session with it.
  Status last = users_.DeleteUnlessLastAdmin(ctx_, "a1");
  EXPECT_TRUE(last.Is(kErrLastAdmin)) << last.message();
  EXPECT_TRUE(users_.DeleteUnlessLastAdmin(ctx_, "ghost").Is(kErrUserNotFound));
  EXPECT_EQ(Count("users"), 3);
  EXPECT_EQ(Count("sessions"), 3);

  OX_EXPECT_OK(users_.DeleteUnlessLastAdmin(ctx_, "v1"));
  EXPECT_FALSE(Must(users_.GetByID(ctx_, "v1")));
  for (const char* table : {"sessions", "api_tokens", "table_permissions", "user_groups"}) {
    EXPECT_EQ(sql::AsInt(QueryValue(std::string("SELECT COUNT(*) FROM ") + table +
                                    " WHERE user_id = 'v1'")),
              0)
        << table;
    // Three rows less the one of v1.
    EXPECT_EQ(Count(table), 2) << table;  // the others' rows stay
  }
}

TEST_F(UserRepoTest, ATokenIsReadWithItsOwnerInOneStatement) {
  // "editor" names no role, so this also shows that the combined read keeps the role text and
  // parses it the way GetByID does.
  AddUser("u1", "editor");
  const APIToken token{"t1", "u1", "ci", "hash-1", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"};
  OX_ASSERT_OK(tokens_.Create(ctx_, token));
  std::shared_ptr<const TokenWithOwner> found =
      Must(tokens_.GetWithOwnerByTokenHash(ctx_, "hash-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token.id, token.id);
  EXPECT_EQ(found->token.user_id, token.user_id);
  EXPECT_EQ(found->token.last_used_at, token.last_used_at);
  // The same user read on its own serves as the reference for the owner's fields in the combined
  // result.
  std::optional<User> owner = Must(users_.GetByID(ctx_, "u1"));
  ASSERT_TRUE(found->owner && owner);
  EXPECT_EQ(found->owner->email, owner->email);
  EXPECT_EQ(found->owner->password_hash, owner->password_hash);
  EXPECT_EQ(found->owner->role.text(), "editor");
  EXPECT_EQ(found->owner->role.value(), std::nullopt);
  EXPECT_EQ(found->owner->updated_at, owner->updated_at);
  // An unknown hash gives a null pointer inside a successful result, not an error.
  EXPECT_FALSE(Must(tokens_.GetWithOwnerByTokenHash(ctx_, "hash-2")));
}

}  // namespace
}  // namespace oxvane::metastore
