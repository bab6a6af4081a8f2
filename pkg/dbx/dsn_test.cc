#include "pkg/dbx/dsn.h"

#include <gtest/gtest.h>

namespace dbx {
namespace {

TEST(MaskDSN, PasswordsOfEveryFormHiddenTheRestKept) {
  struct Case {
    const char* name;
    std::string dsn, want;
  } cases[] = {
      // MySQL
      {"mysql tcp", "user:s3cret@tcp(127.0.0.1:3306)/quendo?charset=utf8mb4&parseTime=True&loc=Local",
       "user:******@tcp(127.0.0.1:3306)/quendo?charset=utf8mb4&parseTime=True&loc=Local"},
      {"mysql password with @ : / ?", "root:p@:s/s?w@tcp(db:3306)/q", "root:******@tcp(db:3306)/q"},
      {"mysql unix socket", "u:pw@unix(/run/mysqld/mysqld.sock)/q",
       "u:******@unix(/run/mysqld/mysqld.sock)/q"},
      {"mysql default address", "u:pw@/q", "u:******@/q"},
      {"mysql no password", "u@tcp(db:3306)/q", "u@tcp(db:3306)/q"},
      {"mysql empty password", "u:@tcp(db:3306)/q", "u:@tcp(db:3306)/q"},
      {"mysql @ in a parameter only", "u@tcp(db)/q?x=a@b", "u@tcp(db)/q?x=a@b"},
      // PostgreSQL key=value
      {"pg key=value", "host=127.0.0.1 port=5432 user=quendo password=secret dbname=quendo sslmode=disable",
       "host=127.0.0.1 port=5432 user=quendo password=****** dbname=quendo sslmode=disable"},
      {"pg quoted with spaces and escapes", "user=q password='a b\\' c' dbname=x",
       "user=q password='******' dbname=x"},
      {"pg spaces around =, any case", "host=h PASSWORD = pw", "host=h PASSWORD = ******"},
      {"pg sslpassword", "host=h sslpassword=key-pw", "host=h sslpassword=******"},
      {"pg unquoted value with a space: the rest hidden too", "password=my secret host=h",
       "password=****** ******"},
      {"pg no password", "host=h user=u dbname=d", "host=h user=u dbname=d"},
      // PostgreSQL URI
      {"pg uri", "postgres://quendo:secret@127.0.0.1:5432/quendo",
       "postgres://quendo:******@127.0.0.1:5432/quendo"},
      {"pg uri postgresql, query password", "postgresql://u@h/d?sslmode=disable&password=pw&x=1",
       "postgresql://u@h/d?sslmode=disable&password=******&x=1"},
      {"pg uri unescaped / in the password", "postgres://u:a/b@h/d", "postgres://u:******@h/d"},
      {"pg uri without user", "postgres://h:5432/d", "postgres://h:5432/d"},
      {"pg uri upper-case scheme", "POSTGRES://u:pw@h/d", "POSTGRES://u:******@h/d"},
      // SQLite and empty
      {"sqlite file", "data/quendo.db", "data/quendo.db"},
      {"sqlite uri", "file:quendo.db?cache=shared&mode=rwc", "file:quendo.db?cache=shared&mode=rwc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDSN(c.dsn), c.want) << c.name;
}

}  // namespace
}  // namespace dbx
