// zarvik-config: reads and writes a node's configuration over its service
// console (the node must be in configuration mode: configuration input held
// high at power-up). Exit status: 0 done, 1 the port failed, 2 bad input
// (nothing sent), 3 the node did not answer, 4 it answered something else
// than expected.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol.h"
#include "session.h"
#include "strict_input.h"

using namespace zarvik_config;

namespace {

constexpr int kExitPort = 1, kExitBadInput = 2, kExitNoAnswer = 3, kExitUnexpected = 4;

int fail(const std::string& msg, int code) {
  fprintf(stderr, "zarvik-config: %s\n", msg.c_str());
  return code;
}

int status_exit(Status s) {
  switch (s) {
    case Status::Ok:
      return 0;
    case Status::NoAnswer:
      return kExitNoAnswer;
    case Status::Unexpected:
      return kExitUnexpected;
    case Status::IoError:
      return kExitPort;
  }
  return kExitPort;
}

std::string field_list() {
  std::string s;
  for (const Field& f : fields()) s += std::string(s.empty() ? "" : ", ") + f.name;
  return s;
}

struct Options {
  bool show_keys = false;
};

// Reads one field; on failure prints why and returns the exit status.
int read_field(Session& s, const Field& f, Bytes* value) {
  Result r = s.exchange('r', f.code, {});
  if (r.status != Status::Ok) return fail(std::string("reading ") + f.name + ": " + r.message, status_exit(r.status));
  if (r.payload.size() != f.length)
    return fail(std::string("reading ") + f.name + ": malformed reply", kExitUnexpected);
  *value = r.payload;
  return 0;
}

// Writes one field, checks the echo, reads it back and compares.
int write_field(Session& s, const Field& f, const Bytes& value, const Options& o) {
  Result w = s.exchange('w', f.code, value);
  if (w.status != Status::Ok) return fail(std::string("writing ") + f.name + ": " + w.message, status_exit(w.status));
  if (w.payload != value) {
    return fail(std::string("writing ") + f.name + ": the node echoed " + format_value(f, w.payload, o.show_keys) +
                    " instead of " + format_value(f, value, o.show_keys),
                kExitUnexpected);
  }
  Bytes back;
  if (int rc = read_field(s, f, &back)) return rc;
  if (back != value) {
    return fail(std::string("writing ") + f.name + ": the node holds " + format_value(f, back, o.show_keys) +
                    " after being sent " + format_value(f, value, o.show_keys),
                kExitUnexpected);
  }
  printf("%s: %s, stored\n", f.name, format_value(f, value, o.show_keys).c_str());
  return 0;
}

// The command line: the options and the subcommand with its arguments.
struct CommandLine {
  CLI::App app{"Reads and writes the configuration of a Zarvik node over its service console."};
  std::string port;
  Options opt;
  bool console = false;
  // A reply comes about 0.6 s after the node takes a command at its next
  // 250 ms tick, a little more when an erase writes the store back; 2.5 s
  // leaves room for a slow adapter and stays far below the node's 30 s.
  double timeout_s = 2.5;
  std::string timeout_text;
  std::string get_name, set_name, set_value, erase_what;
  std::map<std::string, std::string> prov;
  std::map<std::string, CLI::Option*> prov_opt;
  CLI::App *get = nullptr, *set = nullptr, *erase = nullptr, *provision = nullptr, *show = nullptr;

  CommandLine() {
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--port", port, "Serial port: /dev/ttyUSB0, /dev/ttyACM0 or the simulator's /dev/pts/N")->required();
    app.add_flag("--show-keys", opt.show_keys, "Print AppKey and NwkKey in the clear");
    app.add_flag("--console", console, "Print the node's console lines (on standard error)");
    app.add_option("--timeout", timeout_text, "Seconds to wait for each reply, 0.1 to 60 (default 2.5)");

    get = app.add_subcommand("get", "Read one field: " + field_list());
    get->add_option("FIELD", get_name, "Field to read")->required();

    set = app.add_subcommand("set", "Write one field, then read it back");
    set->add_option("FIELD", set_name, "Field to write")->required();
    set->add_option("VALUE", set_value,
                    "EUIs: 16 hex digits, most significant first; keys and serial: 32 hex digits; region: name or ID; "
                    "subband and interval (minutes): numbers")
        ->required();

    erase = app.add_subcommand("erase", "Erase the saved LoRaWAN session or nonces");
    erase->add_option("WHAT", erase_what, "session or nonces")->required();

    provision = app.add_subcommand("provision", "Write identity, keys, region, sub-band and interval");
    for (const char* name : {"joineui", "deveui", "appkey", "region", "subband", "interval"})
      prov_opt[name] =
          provision->add_option(std::string("--") + name, prov[name], std::string("Value of ") + name)->required();
    prov_opt["nwkkey"] = provision->add_option("--nwkkey", prov["nwkkey"], "NwkKey (optional)");
    prov_opt["serial"] = provision->add_option("--serial", prov["serial"], "Serial number (optional)");

    show = app.add_subcommand("show", "Read every field");
  }
};

// What a run sends: the writes, then the reads, then an erase.
struct Exchanges {
  struct Write {
    const Field* field;
    Bytes value;
  };
  std::vector<Write> writes;
  std::vector<const Field*> reads;
  uint8_t erase_code = 0;
};

// Everything the user typed, checked before the port is touched; on bad
// input prints why and returns the exit status.
int exchanges_of(const CommandLine& c, Exchanges* x) {
  std::string err;
  if (c.get->parsed()) {
    const Field* f = find_field(c.get_name);
    if (!f) return fail("no field '" + c.get_name + "'; fields are " + field_list(), kExitBadInput);
    x->reads.push_back(f);
  } else if (c.set->parsed()) {
    const Field* f = find_field(c.set_name);
    if (!f) return fail("no field '" + c.set_name + "'; fields are " + field_list(), kExitBadInput);
    if (!f->writable) return fail(std::string(f->name) + " cannot be written", kExitBadInput);
    auto v = parse_value(*f, c.set_value, &err);
    if (!v) return fail(err, kExitBadInput);
    x->writes.push_back({f, *v});
  } else if (c.erase->parsed()) {
    if (c.erase_what == "session") {
      x->erase_code = kEraseSession;
    } else if (c.erase_what == "nonces") {
      x->erase_code = kEraseNonces;
    } else {
      return fail("erase: expected session or nonces, got '" + c.erase_what + "'", kExitBadInput);
    }
  } else if (c.provision->parsed()) {
    for (const char* name : {"joineui", "deveui", "appkey", "nwkkey", "serial", "region", "subband", "interval"}) {
      if (c.prov_opt.at(name)->count() == 0) continue;  // an optional one not given
      const Field* f = find_field(name);
      auto v = parse_value(*f, c.prov.at(name), &err);
      if (!v) return fail(err, kExitBadInput);
      x->writes.push_back({f, *v});
    }
  } else if (c.show->parsed()) {
    for (const Field& f : fields()) x->reads.push_back(&f);
  }
  return 0;
}

// Opens the port and sends the exchanges; the exit status.
int run(const CommandLine& c, const Exchanges& x) {
  std::string err;
  SerialPort sp;
  if (!sp.open(c.port, &err)) return fail(err, kExitPort);
  Session session(sp, static_cast<int>(c.timeout_s * 1000), c.console, stderr);

  for (const Exchanges::Write& w : x.writes)
    if (int rc = write_field(session, *w.field, w.value, c.opt)) return rc;
  for (const Field* f : x.reads) {
    Bytes v;
    if (int rc = read_field(session, *f, &v)) return rc;
    if (c.show->parsed()) {
      printf("%s: %s\n", f->name, format_value(*f, v, c.opt.show_keys).c_str());
    } else {
      printf("%s\n", format_value(*f, v, c.opt.show_keys).c_str());
    }
  }
  if (x.erase_code) {
    Result r = session.exchange('w', x.erase_code, {});
    if (r.status != Status::Ok) return fail("erase " + c.erase_what + ": " + r.message, status_exit(r.status));
    if (r.payload != Bytes{'O', 'K'})
      return fail("erase " + c.erase_what + ": the node did not answer OK", kExitUnexpected);
    printf("%s erased\n", c.erase_what.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  try {
    c.app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return c.app.exit(e);
    return fail(ztool::usage_error(e.what()), kExitBadInput);
  }
  std::string err;
  if (!c.timeout_text.empty() &&
      !ztool::real("--timeout", c.timeout_text, 0.1, false, 60, "seconds", &c.timeout_s, &err))
    return fail(err, kExitBadInput);
  Exchanges x;
  if (int rc = exchanges_of(c, &x)) return rc;
  return run(c, x);
}
