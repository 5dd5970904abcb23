#include "world/fleet_mpi.h"

#include <mpi.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace world {

namespace {

// The first byte of every message.
enum Kind : char { kJob = 1, kQuestion = 2, kAnswer = 3, kResult = 4, kFailed = 5, kEnd = 6 };
// The end of a run, on a tag of its own above every slot's.
constexpr int kEndTag = 30000;

// A failed call's text.
std::string mpi_error(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int n = 0;
  MPI_Error_string(code, text, &n);
  return std::string(text, static_cast<size_t>(n));
}

bool send(int to, int tag, Kind kind, const std::string& body, std::string* why = nullptr) {
  std::string m(1, kind);
  m += body;
  const int e = MPI_Send(m.data(), static_cast<int>(m.size()), MPI_BYTE, to, tag, MPI_COMM_WORLD);
  if (e != MPI_SUCCESS && why) *why = "rank " + std::to_string(to) + " cannot be reached: " + mpi_error(e);
  return e == MPI_SUCCESS;
}

// The next message from `from` with `tag` (MPI_ANY_TAG: any), its tag;
// false with *why when the other process is gone.
bool receive(int from, int tag, std::string* m, int* got_tag = nullptr, std::string* why = nullptr) {
  MPI_Message msg;
  MPI_Status st;
  int e = MPI_Mprobe(from, tag, MPI_COMM_WORLD, &msg, &st);
  int n = 0;
  if (e == MPI_SUCCESS) e = MPI_Get_count(&st, MPI_BYTE, &n);
  if (e == MPI_SUCCESS) {
    m->assign(static_cast<size_t>(n), '\0');
    e = MPI_Mrecv(m->data(), n, MPI_BYTE, &msg, &st);
  }
  if (e != MPI_SUCCESS) {
    if (why) *why = "rank " + std::to_string(from) + " is gone: " + mpi_error(e);
    return false;
  }
  if (got_tag) *got_tag = st.MPI_TAG;
  return true;
}

class MpiRanks : public FleetRanks {
 public:
  MpiRanks(int rank, int size) : m_rank(rank), m_size(size) {}
  ~MpiRanks() override { MPI_Finalize(); }

  int size() const override { return m_size; }
  int rank() const override { return m_rank; }

  bool run(int to, int slot, const std::string& request, const Answer& answer, std::string* result,
           std::string* why) override {
    if (!send(to, slot, kJob, request, why)) return false;
    for (;;) {
      std::string m;
      if (!receive(to, slot, &m, nullptr, why)) return false;
      if (m.empty()) continue;
      const std::string body = m.substr(1);
      switch (m[0]) {
        case kQuestion:
          if (!send(to, slot, kAnswer, answer(static_cast<uint8_t>(body.empty() ? 0 : body[0]), body.substr(1)), why))
            return false;
          break;
        case kResult:
          *result = body;
          return true;
        default:
          *why = "on rank " + std::to_string(to) + ": " + body;
          return false;
      }
    }
  }

  void serve(const RunHere& run_here) override {
    for (;;) {
      int tag = 0;
      std::string m;
      if (!receive(0, MPI_ANY_TAG, &m, &tag) || tag == kEndTag || m.empty()) break;
      Slot& s = slot(tag);
      if (m[0] == kJob) {
        if (s.thread.joinable()) s.thread.join();
        s.thread = std::thread([&s, tag, run_here, request = m.substr(1)] {
          auto answer = [&s, tag](uint8_t type, const std::string& payload) {
            send(0, tag, kQuestion, std::string(1, static_cast<char>(type)) + payload);
            std::unique_lock<std::mutex> lk(s.m);
            s.cv.wait(lk, [&] { return !s.answers.empty(); });
            std::string a = std::move(s.answers.front());
            s.answers.pop_front();
            return a;
          };
          std::string result, why;
          if (run_here(tag, request, answer, &result, &why))
            send(0, tag, kResult, result);
          else
            send(0, tag, kFailed, why);
        });
      } else if (m[0] == kAnswer) {
        std::lock_guard<std::mutex> lk(s.m);
        s.answers.push_back(m.substr(1));
        s.cv.notify_one();
      }
    }
    for (auto& [tag, s] : m_slots)
      if (s->thread.joinable()) s->thread.join();
  }

  void end() override {
    for (int r = 1; r < m_size; ++r) send(r, kEndTag, kEnd, std::string());
  }

 private:
  // A slot's job on this rank: its thread and the answers rank 0 sent it.
  struct Slot {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> answers;
  };
  Slot& slot(int tag) {
    auto& s = m_slots[tag];
    if (!s) s = std::make_unique<Slot>();
    return *s;
  }
  int m_rank, m_size;
  std::map<int, std::unique_ptr<Slot>> m_slots;
};

}  // namespace

bool mpi_launched(int* rank, int* size) {
  const char* r = getenv("OMPI_COMM_WORLD_RANK");
  const char* n = getenv("OMPI_COMM_WORLD_SIZE");
  if (!r || !n) return false;
  *rank = atoi(r);
  *size = atoi(n);
  return *size >= 1 && *rank >= 0 && *rank < *size;
}

std::unique_ptr<FleetRanks> open_mpi_ranks(int* argc, char*** argv, std::string* error) {
  int provided = 0;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
    *error = "MPI could not be initialised";
    return nullptr;
  }
  if (provided < MPI_THREAD_MULTIPLE) {
    MPI_Finalize();
    *error = "this MPI library does not let several threads send and receive at once (MPI_THREAD_MULTIPLE)";
    return nullptr;
  }
  // A process that dies is said, not an abort of this one.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return std::make_unique<MpiRanks>(rank, size);
}

}  // namespace world
