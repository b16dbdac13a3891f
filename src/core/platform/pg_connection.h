#pragma once
// One connection to a PostgreSQL server through libpq: statements with parameters (values
// never become SQL text), transactions, LISTEN and the notifications that arrive.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include "platform/bytes.h"

struct pg_conn;

namespace kavro {

class EPgError : public std::runtime_error {
 public:
  EPgError(const std::string& message, bool reached) : std::runtime_error(message), FReached(reached) {}
  // True when a server answered and refused (a login, an unknown database, a statement);
  // false when none could be reached or the connection was lost.
  bool Reached() const { return FReached; }

 private:
  bool FReached;
};

// A statement's parameter: text, or bytes sent as binary (for bytea); no value is NULL.
struct TPgParam {
  TPgParam(std::string text) : Value(std::move(text)) {}
  TPgParam(const char* text) : Value(std::string(text)) {}
  TPgParam(std::int64_t number) : Value(std::to_string(number)) {}
  static TPgParam Bytes(const TBytes& bytes);
  std::optional<std::string> Value;
  bool Binary = false;
};

// A row's columns in text form (bytea as hex "\x..."), or in binary form when asked for.
using TPgRow = std::vector<std::optional<std::string>>;

class TPgConnection {
 public:
  // Connects within `timeoutS` seconds; raises EPgError. A statement whose server sends nothing
  // for `silenceMs` (a frozen server, a network that drops everything) fails as unreached, and
  // the connection is closed.
  explicit TPgConnection(const std::string& conninfo, int timeoutS = 5, int silenceMs = kPgSilenceMs);
  static constexpr int kPgSilenceMs = 5000;
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  // One statement; raises EPgError. With `binary`, columns arrive in binary form: bytea as its
  // bytes and text as it is (other types would come in PostgreSQL's binary encoding).
  std::vector<TPgRow> Exec(const std::string& sql, const std::vector<TPgParam>& params = {}, bool binary = false);
  // The first column of the first row, or nothing.
  std::optional<std::string> Value(const std::string& sql, const std::vector<TPgParam>& params = {});
  // `work()` between BEGIN and COMMIT, rolled back when it raises.
  template <typename Work>
  auto Transaction(Work work, const char* begin = "BEGIN") {
    Exec(begin);
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        Exec("COMMIT");
      } else {
        auto result = work();
        Exec("COMMIT");
        return result;
      }
    } catch (...) {
      RollBack();
      throw;
    }
  }
  // The payloads of notifications on the channels this connection listens to, waiting up to
  // `timeoutMs` for the first, or until `wakeFd` (when not -1) becomes readable. Raises
  // EPgError when the connection is lost.
  std::vector<std::string> Notifications(int timeoutMs, int wakeFd = -1);
  bool Broken() const;
  // For a connection that lay idle: reads what the server sent meanwhile (a goodbye, the end of
  // the stream) without a round trip; false when the connection is gone.
  bool StillOpen();

 private:
  void RollBack() noexcept;
  std::vector<std::string> PendingNotifications();
  // Waits until the socket is readable (or writable) or the silence is over; false then, with
  // the connection closed.
  bool WaitSocket(bool write);
  [[noreturn]] void Silent();

  pg_conn* FConn = nullptr;
  int FSilenceMs;
};

// Whether a failed connect's message says the server (or the string) turned the node away for
// good: the server itself said FATAL (a login refused, no such database) and not only that it
// cannot take connections at the moment, or the host name does not resolve. The server writes
// these words in its own message language; a cluster set to another language has every refusal
// taken as passing, which keeps the node trying rather than stopping it.
bool PgRefusal(const std::string& message);
// False with libpq's reason when the connection string cannot be read; whatever the reason
// quotes of the string is left out, as it may be the password.
bool CheckPgConnInfo(const std::string& conninfo, std::string& reason);
// False with the reason when the string names a password file ("passfile") that cannot be read:
// libpq would go on without it and the login fail for want of a password.
bool CheckPgPassFile(const std::string& conninfo, std::string& reason);
// "host:port/database as user" (defaults filled in as libpq would), never the password.
std::string PgLocation(const std::string& conninfo);

}  // namespace kavro
