#include <gtest/gtest.h>

#include "platform/pg_connection.h"

namespace kavro {
namespace {

TEST(PgConnectionTest, LocationNamesServerDatabaseAndUserButNeverThePassword) {
  const struct {
    const char* conninfo;
    const char* location;
  } cases[] = {
      {"host=db.example port=6432 dbname=kavro user=kavro password=s3cret", "db.example:6432/kavro as kavro"},
      {"postgresql://kavro:s3cret@10.0.0.5/fleet", "10.0.0.5:5432/fleet as kavro"},
      {"host=/run/postgresql dbname=kavro passfile=/etc/kavro/pgpass", "/run/postgresql:5432/kavro"},
      {"host=127.0.0.1 port='unclosed", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PgLocation(c.conninfo), c.location) << c.conninfo;
    EXPECT_EQ(PgLocation(c.conninfo).find("s3cret"), std::string::npos);
  }
}

TEST(PgConnectionTest, UnreadableStringsAreRefusedWithLibpqsReason) {
  for (const char* bad : {"host=127.0.0.1 port='unclosed", "just words", "postgresql://[::1"}) {
    std::string reason;
    EXPECT_FALSE(CheckPgConnInfo(bad, reason)) << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
  std::string reason;
  EXPECT_TRUE(CheckPgConnInfo("host=127.0.0.1 dbname=kavro", reason)) << reason;
  // What libpq quotes of a broken string may be the password: it is never repeated.
  for (const char* bad : {"host=127.0.0.1 s3cret", "host=127.0.0.1 password=s3cret user", "password='s3cret"}) {
    EXPECT_FALSE(CheckPgConnInfo(bad, reason)) << bad;
    EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
  }
}

TEST(PgConnectionTest, APasswordFileThatCannotBeReadIsNamed) {
  std::string reason;
  EXPECT_TRUE(CheckPgPassFile("host=127.0.0.1 dbname=kavro", reason));
  EXPECT_FALSE(CheckPgPassFile("host=127.0.0.1 passfile=/nonexistent/pgpass", reason));
  EXPECT_NE(reason.find("/nonexistent/pgpass"), std::string::npos) << reason;
}

TEST(PgConnectionTest, RefusalsForGoodAreToldFromPassingFaults) {
  const struct {
    const char* message;
    bool refusal;
  } cases[] = {
      {R"(connection to server at "127.0.0.1", port 5432 failed: FATAL:  password authentication failed for user "kavro")", true},
      {R"(connection to server at "127.0.0.1", port 5432 failed: FATAL:  database "kavr" does not exist)", true},
      {R"(could not translate host name "db.exmple" to address: Name or service not known)", true},
      {R"(connection to server at "127.0.0.1", port 5432 failed: Connection refused)", false},
      {R"(connection to server at "127.0.0.1", port 5432 failed: FATAL:  the database system is starting up)", false},
      {R"(connection to server at "127.0.0.1", port 5432 failed: FATAL:  sorry, too many clients already)", false},
      {"timeout expired", false},
      {R"(connection to server at "127.0.0.1", port 5432 failed: server does not support SSL, but SSL was required)", true},
      {R"(connection to server at "127.0.0.1", port 5432 failed: fe_sendauth: no password supplied)", true},
      {"the database did not answer within 5 s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PgRefusal(c.message), c.refusal) << c.message;
}

TEST(PgConnectionTest, AServerThatIsNotThereIsUnreachableNotARefusal) {
  try {
    TPgConnection db("host=127.0.0.1 port=1 dbname=kavro user=kavro", 2);
    FAIL() << "connected to port 1";
  } catch (const EPgError& e) {
    EXPECT_FALSE(e.Reached()) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavro
