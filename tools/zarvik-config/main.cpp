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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads and writes the configuration of a Zarvik node over its service console."};
  app.fallthrough();
  app.require_subcommand(1);
  std::string port;
  Options opt;
  bool console = false;
  // A reply comes about 0.6 s after the node takes a command at its next
  // 250 ms tick, a little more when an erase writes the store back; 2.5 s
  // leaves room for a slow adapter and stays far below the node's 30 s.
  double timeout_s = 2.5;
  std::string timeout_text;
  app.add_option("--port", port, "Serial port: /dev/ttyUSB0, /dev/ttyACM0 or the simulator's /dev/pts/N")->required();
  app.add_flag("--show-keys", opt.show_keys, "Print AppKey and NwkKey in the clear");
  app.add_flag("--console", console, "Print the node's console lines (on standard error)");
  app.add_option("--timeout", timeout_text, "Seconds to wait for each reply, 0.1 to 60 (default 2.5)");

  std::string get_name;
  CLI::App* get = app.add_subcommand("get", "Read one field: " + field_list());
  get->add_option("FIELD", get_name, "Field to read")->required();

  std::string set_name, set_value;
  CLI::App* set = app.add_subcommand("set", "Write one field, then read it back");
  set->add_option("FIELD", set_name, "Field to write")->required();
  set->add_option("VALUE", set_value,
                  "EUIs: 16 hex digits, most significant first; keys and serial: 32 hex digits; region: name or ID; "
                  "subband and interval (minutes): numbers")
      ->required();

  std::string erase_what;
  CLI::App* erase = app.add_subcommand("erase", "Erase the saved LoRaWAN session or nonces");
  erase->add_option("WHAT", erase_what, "session or nonces")->required();

  std::map<std::string, std::string> prov;
  std::map<std::string, CLI::Option*> prov_opt;
  CLI::App* provision = app.add_subcommand("provision", "Write identity, keys, region, sub-band and interval");
  for (const char* name : {"joineui", "deveui", "appkey", "region", "subband", "interval"})
    prov_opt[name] =
        provision->add_option(std::string("--") + name, prov[name], std::string("Value of ") + name)->required();
  prov_opt["nwkkey"] = provision->add_option("--nwkkey", prov["nwkkey"], "NwkKey (optional)");
  prov_opt["serial"] = provision->add_option("--serial", prov["serial"], "Serial number (optional)");

  CLI::App* show = app.add_subcommand("show", "Read every field");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return fail(ztool::usage_error(e.what()), kExitBadInput);
  }
  std::string err;
  if (!timeout_text.empty() && !ztool::real("--timeout", timeout_text, 0.1, false, 60, "seconds", &timeout_s, &err))
    return fail(err, kExitBadInput);

  // Everything the user typed is checked before the port is touched.
  struct Write {
    const Field* field;
    Bytes value;
  };
  std::vector<Write> writes;
  std::vector<const Field*> reads;
  uint8_t erase_code = 0;
  if (get->parsed()) {
    const Field* f = find_field(get_name);
    if (!f) return fail("no field '" + get_name + "'; fields are " + field_list(), kExitBadInput);
    reads.push_back(f);
  } else if (set->parsed()) {
    const Field* f = find_field(set_name);
    if (!f) return fail("no field '" + set_name + "'; fields are " + field_list(), kExitBadInput);
    if (!f->writable) return fail(std::string(f->name) + " cannot be written", kExitBadInput);
    auto v = parse_value(*f, set_value, &err);
    if (!v) return fail(err, kExitBadInput);
    writes.push_back({f, *v});
  } else if (erase->parsed()) {
    if (erase_what == "session") {
      erase_code = kEraseSession;
    } else if (erase_what == "nonces") {
      erase_code = kEraseNonces;
    } else {
      return fail("erase: expected session or nonces, got '" + erase_what + "'", kExitBadInput);
    }
  } else if (provision->parsed()) {
    for (const char* name : {"joineui", "deveui", "appkey", "nwkkey", "serial", "region", "subband", "interval"}) {
      if (prov_opt[name]->count() == 0) continue;  // an optional one not given
      const Field* f = find_field(name);
      auto v = parse_value(*f, prov[name], &err);
      if (!v) return fail(err, kExitBadInput);
      writes.push_back({f, *v});
    }
  } else if (show->parsed()) {
    for (const Field& f : fields()) reads.push_back(&f);
  }

  SerialPort sp;
  if (!sp.open(port, &err)) return fail(err, kExitPort);
  Session session(sp, static_cast<int>(timeout_s * 1000), console, stderr);

  for (const Write& w : writes)
    if (int rc = write_field(session, *w.field, w.value, opt)) return rc;
  for (const Field* f : reads) {
    Bytes v;
    if (int rc = read_field(session, *f, &v)) return rc;
    if (show->parsed()) {
      printf("%s: %s\n", f->name, format_value(*f, v, opt.show_keys).c_str());
    } else {
      printf("%s\n", format_value(*f, v, opt.show_keys).c_str());
    }
  }
  if (erase_code) {
    Result r = session.exchange('w', erase_code, {});
    if (r.status != Status::Ok) return fail("erase " + erase_what + ": " + r.message, status_exit(r.status));
    if (r.payload != Bytes{'O', 'K'})
      return fail("erase " + erase_what + ": the node did not answer OK", kExitUnexpected);
    printf("%s erased\n", erase_what.c_str());
  }
  return 0;
}
