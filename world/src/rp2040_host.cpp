#include "world/rp2040_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/board.h"
#include "sim/wiring.h"
#include "world/forked_host.h"
#include "world/technician.h"

namespace world {

namespace link {

void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string message(char type, const std::string& payload) {
  std::string m(1, type);
  m.push_back(static_cast<char>(payload.size() & 0xFF));
  m.push_back(static_cast<char>(payload.size() >> 8));
  return m + payload;
}

}  // namespace link

namespace {

constexpr uint64_t kNoEvent = ~0ull;
// In real time the world's inputs (a live console's bytes) come when they
// come: the chip runs at most this far (µs) ahead of the board before it
// asks again, so that a byte typed reaches it within about that.
constexpr uint64_t kLiveStep = 1000;
// How long (µs) the board's side polls for the chip's next message before
// it blocks.
constexpr long kSpinUs = 200;

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's path: as given with a '/', else the first match on PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0 && is_file(p)) return p;
    at = end + 1;
  }
  return std::string();
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The board's side of the link for one power-up.
class Link {
 public:
  Link(World& world, int from_chip, int to_chip, std::function<void()> on_end, uint8_t* clean)
      : m_world(world),
        m_board(world.board()),
        m_in(from_chip),
        m_out(to_chip),
        m_on_end(std::move(on_end)),
        m_clean(clean) {}

  [[noreturn]] void serve() {
    sim::Board& b = m_board;
    fcntl(m_in, F_SETFL, fcntl(m_in, F_GETFL) | O_NONBLOCK);
    // The chip's buses take their time on the chip's side: its events come
    // stamped with the time they complete.
    for (unsigned n = 0; n < 2; ++n) {
      b.i2c(n).set_bus_time(false);
      b.spi(n).set_bus_time(false);
      b.uart(n).set_receiver([this, n](uint8_t byte) {
        std::string p;
        p.push_back(static_cast<char>(n));
        p.push_back(static_cast<char>(byte));
        m_pending += link::message(link::kUartRx, p);
      });
    }
    for (auto& d : m_sent) d = sim::Drive::None;
    b.on_power_loss([this](sim::PowerEnd how) { on_power_loss(how); });
    // The console's bytes need no reply unless someone answers them (the
    // technician, a live terminal): then a byte may bring the next event nearer.
    // The core's WFE state only moves the meter's processor current.
    b.set_signal(sim::wiring::kProcessorWaiting, false);
    m_quiet = link::kQuietRate | link::kQuietWaiting;
    if (!m_world.technician().active() && !b.realtime()) m_quiet |= link::kQuietUartTx;
    m_reply += link::message(link::kQuiet, std::string(1, static_cast<char>(m_quiet)));
    finish_reply();
    for (;;) {
      char type = 0;
      std::string p;
      if (!read_message(&type, &p)) {
        fprintf(stderr, "zarvik-sim: the emulated chip stopped without ending the power-up\n");
        m_closed = true;
        b.lose_power(sim::PowerEnd::Crash);
      }
      handle(type, p);
      if (!quiet(type)) finish_reply();
    }
  }

 private:
  void fail(const char* what, char type) {
    fprintf(stderr, "zarvik-sim: the emulated chip sent %s (message '%c')\n", what, type);
    m_board.lose_power(sim::PowerEnd::Crash);
  }

  static uint64_t u64(const std::string& p, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[at + static_cast<size_t>(i)]);
    return v;
  }
  static uint32_t u32(const std::string& p, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[at + static_cast<size_t>(i)]);
    return v;
  }
  static uint8_t u8(const std::string& p, size_t at) { return static_cast<uint8_t>(p[at]); }

  // How the chip ended a power-up (E), beside the harness's own line with
  // the reason.
  static const char* end_text(uint8_t how) {
    switch (how) {
      case 2:
        return "lockup or fault";
      case 3:
        return "a rule of the chip broken: the register access the silicon would refuse";
      case 4:
        return "hang: waiting for a status that never comes";
      default:
        return "?";
    }
  }

  void handle(char type, const std::string& p) {
    static const struct {
      char type;
      size_t len;
    } kLengths[] = {{link::kTime, 8},     {link::kDrive, 10},   {link::kFunction, 10}, {link::kPulls, 10},
                    {link::kI2cStart, 12}, {link::kI2cWrite, 10}, {link::kI2cRead, 10}, {link::kI2cStop, 9},
                    {link::kSpiByte, 10},  {link::kUartTx, 10},  {link::kRate, 14},    {link::kWaiting, 9},
                    {link::kEnd, 9}};
    size_t want = 0;
    for (const auto& l : kLengths)
      if (l.type == type) want = l.len;
    if (want == 0) return fail("an unknown message", type);
    if (p.size() != want) return fail("a message of the wrong length", type);
    // The board reaches the chip's time first, running what falls due.
    m_board.advance_to(m_board.boot_time() + u64(p, 0));
    sim::Gpio& g = m_board.gpio();
    switch (type) {
      case link::kTime:
        return;
      case link::kDrive: {
        unsigned pin = u8(p, 8);
        uint8_t drive = u8(p, 9);
        if (pin >= sim::Gpio::kPins || drive > 2) return fail("a bad pin or drive", type);
        if (drive == 0) return g.set_output_enable(pin, false);
        g.set_output(pin, drive == 2);
        return g.set_output_enable(pin, true);
      }
      case link::kFunction: {
        unsigned pin = u8(p, 8);
        if (pin >= sim::Gpio::kPins) return fail("a bad pin", type);
        return g.set_function(pin, static_cast<sim::PinFunction>(u8(p, 9)));
      }
      case link::kPulls: {
        unsigned pin = u8(p, 8);
        if (pin >= sim::Gpio::kPins) return fail("a bad pin", type);
        return g.set_pulls(pin, (u8(p, 9) & 1) != 0, (u8(p, 9) & 2) != 0);
      }
      case link::kI2cStart:
        if (u8(p, 8) > 1) return fail("a bad I2C bus", type);
        return reply(link::kAck, m_board.i2c(u8(p, 8)).start(u8(p, 9) & 0x7F, u8(p, 10) != 0) ? 1 : 0);
      case link::kI2cWrite:
        if (u8(p, 8) > 1) return fail("a bad I2C bus", type);
        return reply(link::kAck, m_board.i2c(u8(p, 8)).write(u8(p, 9)) ? 1 : 0);
      case link::kI2cRead:
        if (u8(p, 8) > 1) return fail("a bad I2C bus", type);
        return reply(link::kData, m_board.i2c(u8(p, 8)).read(u8(p, 9) != 0));
      case link::kI2cStop:
        if (u8(p, 8) > 1) return fail("a bad I2C bus", type);
        return m_board.i2c(u8(p, 8)).stop();
      case link::kSpiByte: {
        if (u8(p, 8) > 1) return fail("a bad SPI bus", type);
        uint8_t out = u8(p, 9), in = 0;
        m_board.spi(u8(p, 8)).transfer(&out, &in, 1);
        return reply(link::kData, in);
      }
      case link::kUartTx:
        if (u8(p, 8) > 1) return fail("a bad UART", type);
        return m_board.uart(u8(p, 8)).deliver(u8(p, 9));
      case link::kRate: {
        unsigned what = u8(p, 8), index = u8(p, 9);
        uint32_t rate = u32(p, 10);
        if (what > 2 || index > 1) return fail("a bad rate", type);
        if (what == 0) {
          if (rate)
            m_board.uart(index).enable(rate);
          else
            m_board.uart(index).reset();
        } else if (what == 1) {
          m_board.i2c(index).set_rate(rate);
        } else if (rate) {
          m_board.spi(index).enable(rate);
        } else {
          m_board.spi(index).disable();
        }
        return;
      }
      case link::kWaiting:
        if (u8(p, 8) > 1) return fail("a bad waiting state", type);
        return m_board.set_signal(sim::wiring::kProcessorWaiting, u8(p, 8) == 1);
      case link::kEnd:
        m_closed = true;  // the chip has gone
        if (m_clean) *m_clean = 1;
        if (u8(p, 8) == 1) m_board.lose_power(sim::PowerEnd::Watchdog);
        fprintf(stderr, "zarvik-sim: the emulated chip stopped (%s)\n", end_text(u8(p, 8)));
        m_board.lose_power(sim::PowerEnd::Crash);
    }
  }

  bool quiet(char type) const {
    return (type == link::kUartTx && (m_quiet & link::kQuietUartTx)) || (type == link::kRate && (m_quiet & link::kQuietRate)) ||
           (type == link::kWaiting && (m_quiet & link::kQuietWaiting));
  }

  void reply(char type, uint8_t v) { m_reply += link::message(type, std::string(1, static_cast<char>(v))); }

  // The reply, the world's input changes, UART bytes for the chip, and the
  // time of the world's next event.
  void finish_reply() {
    std::string out = std::move(m_reply);
    m_reply.clear();
    const sim::Gpio& g = m_board.gpio();
    for (unsigned pin = 0; pin < sim::Gpio::kPins; ++pin) {
      sim::Drive d = g.external(pin);
      if (d == m_sent[pin]) continue;
      m_sent[pin] = d;
      std::string p;
      p.push_back(static_cast<char>(pin));
      p.push_back(static_cast<char>(d == sim::Drive::Low ? 0 : d == sim::Drive::High ? 1 : 2));
      out += link::message(link::kInput, p);
    }
    out += m_pending;
    m_pending.clear();
    sim::usec at = 0;
    uint64_t next = kNoEvent;
    if (m_board.next_event(&at)) next = at > m_board.now() ? at - m_board.boot_time() : m_board.since_boot();
    if (m_board.realtime() && next > m_board.since_boot() + kLiveStep) next = m_board.since_boot() + kLiveStep;
    std::string p;
    link::put_u64(p, next);
    out += link::message(link::kNext, p);
    if (!write_all(m_out, out.data(), out.size())) {
      fprintf(stderr, "zarvik-sim: the emulated chip's link is closed\n");
      m_closed = true;
      m_board.lose_power(sim::PowerEnd::Crash);
    }
  }

  bool fill(size_t n) {
    while (m_buf.size() - m_at < n) {
      if (m_at > 0) {
        m_buf.erase(0, m_at);
        m_at = 0;
      }
      char chunk[4096];
      ssize_t r = read_soon(chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      m_buf.append(chunk, static_cast<size_t>(r));
    }
    return true;
  }

  // The chip's next message usually follows within microseconds; waking
  // from a blocking read costs tens. The descriptor is non-blocking: it is
  // polled for up to kSpinUs, then waited on.
  ssize_t read_soon(char* p, size_t n) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      ssize_t r = read(m_in, p, n);
      if (r >= 0 || errno != EAGAIN) return r;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 > kSpinUs) break;
    }
    pollfd pfd{m_in, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    return read(m_in, p, n);
  }

  bool read_message(char* type, std::string* payload) {
    if (!fill(3)) return false;
    *type = m_buf[m_at];
    size_t n = static_cast<uint8_t>(m_buf[m_at + 1]) | static_cast<size_t>(static_cast<uint8_t>(m_buf[m_at + 2])) << 8;
    if (!fill(3 + n)) return false;
    payload->assign(m_buf, m_at + 3, n);
    m_at += 3 + n;
    return true;
  }

  // The power is gone: the chip stops at once.
  void on_power_loss(sim::PowerEnd how) {
    if (!m_closed) {
      m_closed = true;
      uint8_t code = how == sim::PowerEnd::PowerOff ? 1 : how == sim::PowerEnd::Limit ? 3 : 2;
      std::string m = link::message(link::kOff, std::string(1, static_cast<char>(code)));
      if (write_all(m_out, m.data(), m.size()) && m_clean) *m_clean = 1;
    }
    if (m_on_end) m_on_end();
  }

  World& m_world;
  sim::Board& m_board;
  int m_in, m_out;
  uint8_t m_quiet = 0;
  std::function<void()> m_on_end;
  uint8_t* m_clean;  // set once the power-up's link has ended cleanly
  std::string m_buf;
  size_t m_at = 0;
  std::string m_reply, m_pending;
  sim::Drive m_sent[sim::Gpio::kPins];
  bool m_closed = false;
};

// Waits for the chip's process; ends it when it outlives the power by 2 s.
void reap(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void serve_chip_link(World& world, int from_chip, int to_chip, std::function<void()> on_end, uint8_t* clean) {
  Link l(world, from_chip, to_chip, std::move(on_end), clean);
  l.serve();
}

Rp2040Host::Rp2040Host(ForkedHost& forked, Rp2040Setup setup) : m_forked(forked), m_setup(std::move(setup)) {}

std::string Rp2040Host::missing(const Rp2040Setup& s) {
  std::vector<std::string> why;
  if (find_program(s.node).empty()) why.push_back("node (the program '" + s.node + "') is not found: scripts/install-deps installs it");
  if (!is_file(s.harness))
    why.push_back("the emulator's harness " + s.harness + " is missing");
  else if (!is_file(folder_of(s.harness) + "/node_modules/rp2040js/package.json"))
    why.push_back("the emulator rp2040js is not installed in " + folder_of(s.harness) +
                  "/node_modules: scripts/install-deps installs it");
  if (!is_file(s.image))
    why.push_back("the RP2040 image " + s.image +
                  " is missing: the host build makes it (cmake --build build) when arm-none-eabi-g++ is there "
                  "(scripts/install-deps installs it); --image names another");
  std::string text;
  for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
  return text;
}

PowerUpDriver::Ran Rp2040Host::run(World& world, sim::WakeReason why, uint64_t token) {
  int gdb = m_runs++ == 0 ? m_setup.gdb_port : 0;
  if (m_chip) return run_scripted(world, why, token);
  if (m_pid < 0 && !start_emulator(gdb)) {
    // Nothing to serve: the power-up ends at once, as a crash.
    return m_forked.run(world, why, token, [&world] { world.board().lose_power(sim::PowerEnd::Crash); });
  }
  m_clean.data()[0] = 0;
  int in = m_from_chip, out = m_to_chip;
  uint8_t* clean = m_clean.data();
  Ran ran = m_forked.run(world, why, token, [&world, in, out, clean] {
    // In the board's process, powered on.
    signal(SIGPIPE, SIG_IGN);  // a chip that has gone is seen as a closed link
    serve_chip_link(world, in, out, [] {}, clean);
  });
  if (!clean[0]) stop_emulator();
  return ran;
}

// The emulator's process, from the world's: its stdin and stdout are the
// link's pipes; it goes with the world's process, however that ends.
bool Rp2040Host::start_emulator(int gdb) {
  if (!m_clean.valid()) m_clean = sim::SharedRegion::anonymous(1);
  int to_chip[2], from_chip[2];
  if (pipe2(to_chip, O_CLOEXEC) != 0 || pipe2(from_chip, O_CLOEXEC) != 0) {
    perror("zarvik-sim: pipe");
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("zarvik-sim: fork");
    for (int fd : {to_chip[0], to_chip[1], from_chip[0], from_chip[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(to_chip[0], 0);
    dup2(from_chip[1], 1);
    // Nothing else of the world's reaches the emulator.
    long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 1024); ++fd) close(fd);
    std::string port = std::to_string(gdb);
    std::vector<const char*> argv = {m_setup.node.c_str(), m_setup.harness.c_str(), "--cosim", m_setup.image.c_str()};
    if (gdb > 0) {
      argv.push_back("--gdb");
      argv.push_back(port.c_str());
    }
    argv.push_back(nullptr);
    execvp(m_setup.node.c_str(), const_cast<char* const*>(argv.data()));
    fprintf(stderr, "zarvik-sim: cannot run %s: %s\n", m_setup.node.c_str(), strerror(errno));
    _exit(127);
  }
  close(to_chip[0]);
  close(from_chip[1]);
  m_pid = pid;
  m_to_chip = to_chip[1];
  m_from_chip = from_chip[0];
  return true;
}

// Closing the link ends the emulator between power-ups; one that does not
// go (in the middle of a power-up) is killed after 2 s.
void Rp2040Host::stop_emulator() {
  if (m_pid < 0) return;
  close(m_to_chip);
  close(m_from_chip);
  m_to_chip = m_from_chip = -1;
  reap(m_pid);
  m_pid = -1;
}

Rp2040Host::~Rp2040Host() { stop_emulator(); }

// A scripted chip (tests): a process of its own for each power-up, forked
// from the board's.
PowerUpDriver::Ran Rp2040Host::run_scripted(World& world, sim::WakeReason why, uint64_t token) {
  const Chip& chip = m_chip;
  return m_forked.run(world, why, token, [&world, &chip] {
    int to_chip[2], from_chip[2];
    if (pipe(to_chip) != 0 || pipe(from_chip) != 0) {
      perror("zarvik-sim: pipe");
      world.board().lose_power(sim::PowerEnd::Crash);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
      perror("zarvik-sim: fork");
      world.board().lose_power(sim::PowerEnd::Crash);
    }
    if (pid == 0) {
      close(to_chip[1]);
      close(from_chip[0]);
      chip(to_chip[0], from_chip[1]);
      _exit(0);
    }
    close(to_chip[0]);
    close(from_chip[1]);
    signal(SIGPIPE, SIG_IGN);  // a chip that has gone is seen as a closed link
    int in = from_chip[0], out = to_chip[1];
    serve_chip_link(world, in, out, [pid, in, out] {
      close(out);
      close(in);
      reap(pid);
    });
  });
}

}  // namespace world
