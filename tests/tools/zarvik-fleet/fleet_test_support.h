// What the fleet's command-line tests share: a folder of their own, and a
// count read from a state folder's network database.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <string>

namespace fleet_test {

inline std::string temp_dir(const char* what) {
  std::string tmpl = std::string("/tmp/zarvik-") + what + "-XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? tmpl : "/tmp";
}

// The one number `sql` selects from the database at `db` (opened read-only,
// while a run may be writing it); 0 when there is none yet.
inline int count_in(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  int n = 0;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        h, sql,
        [](void* out, int, char** v, char**) {
          *static_cast<int*>(out) = v[0] ? atoi(v[0]) : 0;
          return 0;
        },
        &n, nullptr);
  sqlite3_close(h);
  return n;
}

}  // namespace fleet_test
