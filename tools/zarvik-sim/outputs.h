// zarvik-sim's outputs of a run's power-ups: a row per power-up, for the
// table (all rows, or the last ones), the summary file and the caller.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "simulation.h"
#include "world/world.h"

namespace zsim {

std::string table_header();
std::string table_line(const PowerUpRow& r, int64_t epoch_us);

// A table row from what power-up n did; `stopped`: the run was interrupted
// (a child that it ended lost its power).
PowerUpRow make_row(int n, const world::PowerUpRecord& r, bool stopped);

// The rows as they come: the summary file (an array, one object a line,
// completed at the end), the table (all its rows in a temporary file, or
// only the last ones), and the caller's vector.
class RowSink {
 public:
  RowSink(const Options& o, std::vector<PowerUpRow>* rows) : m_o(o), m_rows(rows) {}
  ~RowSink() {
    if (m_table) fclose(m_table);
    if (m_summary) {
      fclose(m_summary);
      unlink(m_summary_tmp.c_str());
    }
  }

  bool open(std::string* error) {
    if (!m_o.summary.empty()) {
      m_summary_tmp = m_o.summary + ".tmp";
      m_summary = fopen(m_summary_tmp.c_str(), "w");
      if (!m_summary) {
        *error = m_o.summary + ": cannot be written: " + strerror(errno);
        return false;
      }
      fputs("[", m_summary);
    }
    if (m_o.tail < 0) m_table = tmpfile();
    return true;
  }

  void add(const PowerUpRow& r, int64_t epoch_us) {
    if (m_rows) m_rows->push_back(r);
    if (m_summary) fprintf(m_summary, "%s\n  %s", m_count ? "," : "", r.to_json().dump().c_str());
    std::string line = table_line(r, epoch_us);
    if (m_table) {
      fputs(line.c_str(), m_table);
      fputc('\n', m_table);
    } else if (m_o.tail > 0) {
      m_tail.push_back(line);
      if (m_tail.size() > static_cast<size_t>(m_o.tail)) m_tail.pop_front();
    }
    ++m_count;
  }

  void print_table(std::FILE* out) {
    fprintf(out, "\n%s\n", table_header().c_str());
    if (m_table) {
      rewind(m_table);
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, m_table)) > 0) fwrite(buf, 1, n, out);
    } else {
      if (m_count > m_tail.size())
        fprintf(out, "(%llu earlier rows not shown)\n", static_cast<unsigned long long>(m_count - m_tail.size()));
      for (const std::string& l : m_tail) fprintf(out, "%s\n", l.c_str());
    }
  }

  bool finish_summary() {
    if (!m_summary) return true;
    fputs(m_count ? "\n]\n" : "]\n", m_summary);
    bool ok = fflush(m_summary) == 0 && !ferror(m_summary);
    ok = fclose(m_summary) == 0 && ok;
    m_summary = nullptr;
    ok = ok && rename(m_summary_tmp.c_str(), m_o.summary.c_str()) == 0;
    if (!ok) unlink(m_summary_tmp.c_str());
    return ok;
  }

 private:
  const Options& m_o;
  std::vector<PowerUpRow>* m_rows;
  std::FILE* m_summary = nullptr;
  std::string m_summary_tmp;
  std::FILE* m_table = nullptr;
  std::deque<std::string> m_tail;
  size_t m_count = 0;
};

}  // namespace zsim
