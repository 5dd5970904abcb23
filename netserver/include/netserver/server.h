// The network server: joins, uplinks, downlinks and MAC commands for the
// devices it knows, with its state kept in an SQLite database (network.db).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "contract/radio.h"
#include "netserver/application.h"
#include "netserver/frame.h"
#include "netserver/mac.h"
#include "netserver/region.h"
#include "netserver/settings.h"

namespace netserver {

namespace detail {
class Snapshot;
class Store;
}  // namespace detail

// A frame as a gateway heard it.
struct Uplink {
  Bytes phy;
  uint64_t end_us = 0;  // world time at the end of the frame
  uint32_t freq_hz = 0;
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  double rssi = 0, snr = 0;
};

// A frame for a gateway to send: LoRaWAN downlinks go with inverted IQ, an
// 8-symbol preamble, explicit header, no payload CRC, the public sync word.
struct Transmission {
  Bytes phy;
  uint64_t start_us = 0;  // world time at which the preamble starts
  uint32_t freq_hz = 0;
  uint8_t sf = 7;
  uint32_t bw_hz = 125000;
  uint8_t cr = 5;  // coding rate 4/5
  int power_dbm = 14;
  bool iq_inverted = true, crc = false, explicit_header = true;
  uint16_t preamble = 8;
  uint8_t sync_word = contract::radio::kSyncWordLoRaWAN;
  uint8_t window = 1;  // 1 or 2
  uint8_t dr = 0;
};

struct Event {
  uint64_t time_us = 0;
  std::string dev_eui;  // empty when the device is not known
  std::string kind;     // "join", "join-refused", "uplink", "uplink-dropped", "downlink", "mac", "report", ...
  std::string text;
  // The decision's word (join_accepted, join_refused, uplink_accepted,
  // uplink_dropped, mac_sent, mac_answered, adr_changed,
  // downlink_scheduled, downlink_sent, downlink_missed; session and report
  // for the records beside them) and, for refusals and drops, why
  // (unknown_devaddr, bad_mic, replay, duplicate, devnonce_reused, ...).
  std::string name;
  std::string reason;
  // One of the network's decisions (not a session or report record).
  bool decision() const { return name != "session" && name != "report"; }
};

// The word of an event of this kind (Event::name).
std::string event_name(const std::string& kind);

// One line for a console: "[   12.345678 s] 70B3D57ED0000001 join: ...".
std::string to_string(const Event& e);

struct QueuedDownlink {
  uint8_t port = 1;
  Bytes payload;
  Window window = Window::Rx1;
  bool confirmed = false;
};

struct Session {
  uint32_t dev_addr = 0;
  SessionKeys keys;
  uint16_t dev_nonce = 0;
  uint32_t join_nonce = 0;
  uint64_t joined_us = 0;
  bool has_fcnt_up = false;
  uint32_t fcnt_up = 0;     // last uplink counter taken
  uint32_t nfcnt_down = 0;  // next downlink counter
  Bytes last_uplink;        // for telling a duplicate from a replay
  uint32_t uplinks = 0;     // taken in this session
  uint8_t rx1_dr_offset = 0, rx2_dr = 0, rx_delay = 1;
  uint32_t rx2_freq_hz = 0;
  bool dwell_up = false, dwell_down = false;
  uint8_t dr = 0, tx_power = 0;  // the device's data rate (last seen) and TXPower index (as told)
  // Dynamic plans: up to 16 channels (frequency 0: unused) and their RX1
  // frequencies where DlChannelReq moved them.
  std::vector<Channel> channels;
  std::map<uint8_t, uint32_t> dl_freq;
  // Fixed plans: the enabled channels, as the device was told and agreed.
  std::vector<bool> mask;
  bool mask_sent = false;      // the sub-band's channel mask has been agreed
  bool adr_suspended = false;  // until the next join; adr_suspended_why says why
  std::string adr_suspended_why;
  std::deque<double> snr_history;
  // MAC requests of the last downlink, awaiting their answers. The requests
  // of a LinkADRReq block stay until each has its answer: a device whose
  // uplink has no room for every answer sends the rest in the uplinks that
  // follow (a wake later), matched to the pending requests in order.
  std::vector<MacCommand> awaiting;
  std::optional<std::vector<bool>> awaiting_mask;
  unsigned adr_answered = 0;      // answers taken for the block pending
  unsigned adr_quiet_uplinks = 0;  // uplinks without an answer to it
  // The data rate the device last acknowledged, checked against its next
  // uplink; adr_not_kept counts acknowledgements in a row it did not keep.
  std::optional<uint8_t> adr_agreed_dr;
  unsigned adr_not_kept = 0;
};

struct DeviceState {
  DeviceConfig config;
  int last_dev_nonce = -1;
  std::vector<uint16_t> dev_nonces;  // every DevNonce taken (lenient mode refuses these)
  uint32_t join_nonce = 0;           // last one sent
  std::optional<Session> session;    // in use
  std::optional<Session> pending;    // from the last join, until its first uplink
  std::deque<QueuedDownlink> queue;
  std::deque<nlohmann::json> reports;  // decoded reports, newest last
  std::optional<int> battery, margin;  // last DevStatusAns
  uint64_t dev_status_us = 0;
  const Band& band() const { return *band_by_id(config.region); }
};

class Server {
 public:
  // `state_path`: the state's database, network.db ("" keeps the state in
  // memory only).
  explicit Server(Settings settings, std::string state_path = "");
  ~Server();

  // Opens the database (creating it, owner-only, when missing) and reads the
  // state; false with *error when it cannot be read or is not a network
  // database of this schema (nothing is changed then). Changes are written
  // only once a load has succeeded, so a state that could not be read is
  // never overwritten. `read_only`: a missing database is an error and
  // nothing is ever written.
  //
  // A database that exists is checked first, on a copy, so that a refused
  // one is left exactly as it was (check()).
  bool load(std::string* error, bool read_only = false);
  // Checks the database as load() will read it, without changing it: the
  // files as SQLite expects them, the schema, PRAGMA integrity_check and
  // foreign_key_check, and every row's values (their SQL types and ranges).
  // False with *error naming the file and, for a value, its table, column
  // and row. True when there is no database (or one without tables) as
  // well; *known then gets no device, otherwise the devices it holds, with
  // their sessions.
  bool check(std::string* error, std::vector<DeviceState>* known = nullptr);
  // The database was checked by another Server on the same path, with
  // nothing written to it since: load() does not check it again.
  void trust_check() { m_checked = true; }
  // Every change is committed as it is made (each join and each uplink
  // with all its effects in one transaction, before its answer is
  // returned); false with *error when a commit failed: the database then
  // holds the state as it was before that change, and the server takes no
  // frame more.
  bool save(std::string* error) const;
  const std::string& store_error() const { return m_error; }
  // A state file of the JSON format (written by export_json, or by the
  // server's earlier versions) into an empty database, in one transaction.
  // True without reading it when this database was made from it already
  // (it is imported once).
  bool import_json(const std::string& json_path, std::string* error);
  // The state in the JSON format, every event and report included, written
  // whole and owner-only (it holds the keys).
  bool export_json(const std::string& json_path, std::string* error) const;

  // Changes between hold() and the matching release() go into one
  // transaction, committed by the release (nested holds: the outermost).
  void hold() { ++m_hold; }
  bool release();
  // Called with each event once it is committed.
  void add_observer(std::function<void(const Event&)> fn) { m_observers.push_back(std::move(fn)); }
  // Called with each event as it is made, before it is committed (a
  // caller that holds several changes in one transaction learns each
  // change's outcome at once; its observers hear them at the commit).
  void add_recorder(std::function<void(const Event&)> fn) { m_recorders.push_back(std::move(fn)); }

  // Adds a device, or updates its identity and keys (its nonces and
  // counters stay; its sessions too unless the region changed). False, and
  // nothing changed, for a region that is no band.
  bool register_device(const DeviceConfig& d);
  // A frame that a gateway heard; the downlink to send in answer, if any.
  std::optional<Transmission> handle_uplink(const Uplink& up);
  // Queues an application downlink, sent after the device's next uplink.
  bool enqueue(uint64_t dev_eui, uint8_t port, const Bytes& payload, Window window = Window::Rx1,
               bool confirmed = false);

  // What becomes of the devices' application payloads (by default this
  // node's reports, report_application()).
  void set_application(std::unique_ptr<Application> app) { m_application = std::move(app); }

  // Records an event of the network's other parts (the gateway); `name`
  // and `reason` as in Event (by default from the kind).
  void note(const std::string& kind, const std::string& text, uint64_t time_us, const std::string& name = "",
            const std::string& reason = "");
  // The downlink last returned was put on the air (`sent`) or lost on its
  // way there (`reason`, by default lost_on_air).
  void note_downlink(bool sent, const std::string& text, uint64_t time_us, const std::string& reason = "");

  const DeviceState* device(uint64_t dev_eui) const;
  const std::map<uint64_t, DeviceState>& devices() const { return m_devices; }
  // Of this run (in a long run, at least the latest thousand; the database
  // keeps them all).
  const std::vector<Event>& events() const { return m_events; }
  const Settings& settings() const { return m_settings; }

  // The state as JSON (the events: every one in the database, or this
  // run's without one); keys are masked unless `show_keys`.
  nlohmann::json state_json(bool show_keys) const;

 private:
  friend struct StateCodec;

 public:
  // How a data frame's counter fits the session it names.
  enum class Counter { New, Duplicate, Replay, BadMic };

 private:
  struct Matched {
    DeviceState* device = nullptr;
    Session* session = nullptr;
    uint32_t fcnt = 0;
    Counter verdict = Counter::BadMic;
  };
  // Joins (join.cpp).
  std::optional<Transmission> handle_join(const Uplink& up);
  DeviceState* join_device(const JoinRequest& jr, const Uplink& up);
  Session join_session(DeviceState& d, const JoinRequest& jr, uint8_t up_dr, const Uplink& up);
  // Data uplinks (data.cpp).
  std::optional<Transmission> handle_data(const Uplink& up);
  Matched match_session(const DataFrame& f, const Uplink& up);
  std::optional<Transmission> refuse_frame(const Matched& m, const DataFrame& f, const Uplink& up);
  void take_frame(DeviceState& d, Session& s, const DataFrame& f, uint32_t fcnt, uint8_t up_dr, const Uplink& up);
  void take_payload(DeviceState& d, Session& s, const DataFrame& f, uint32_t fcnt, const Uplink& up,
                    bool* need_downlink, std::vector<MacCommand>* replies);
  Bytes network_mac(DeviceState& d, Session& s, const DataFrame& f, const Uplink& up, std::vector<MacCommand> mac,
                    unsigned n);
  // The device's MAC commands (device_mac.cpp).
  void handle_mac(DeviceState& d, Session& s, const Bytes& cmds, const Uplink& up, bool* need_downlink,
                  std::vector<MacCommand>* replies);
  void take_dev_status(DeviceState& d, Session& s, const MacCommand& c, const Uplink& up);
  void take_setting_answer(DeviceState& d, Session& s, const MacCommand& c, const Uplink& up, bool* need_downlink);
  void take_link_adr_answers(DeviceState& d, Session& s, const std::vector<uint8_t>& answers, const Uplink& up);
  void check_adr_kept(DeviceState& d, Session& s, const DataFrame& f, uint8_t up_dr, const Uplink& up);
  void keep_pending_link_adr(DeviceState& d, Session& s, size_t adr_before, bool room_for_answer, const Uplink& up);
  std::optional<Transmission> build_reply(DeviceState& d, Session& s, const Uplink& up, uint8_t up_dr, bool must_answer,
                                          Bytes mac_bytes);
  Session new_session(const DeviceState& d) const;
  uint32_t allocate_dev_addr();
  bool window_params(const DeviceState& d, const Session& s, const Uplink& up, uint8_t up_dr, Window w,
                     Transmission* t) const;
  void event(const DeviceState* d, const std::string& kind, const std::string& text, uint64_t t,
             const std::string& reason = "", const std::string& name = "");
  bool flush();

  Settings m_settings;
  std::string m_path;
  bool m_loaded = false;
  bool m_checked = false;  // check() passed: load() need not check again
  // Before the store: a read-only store reads this copy.
  std::unique_ptr<detail::Snapshot> m_snapshot;
  std::unique_ptr<detail::Store> m_store;
  std::string m_error;  // of a failed commit: nothing more is taken
  unsigned m_hold = 0;
  // Not yet committed.
  std::set<uint64_t> m_dirty;
  std::vector<Event> m_unsaved_events;
  std::vector<std::pair<uint64_t, nlohmann::json>> m_unsaved_reports;
  struct AdrSample {
    uint64_t dev_eui, time_us;
    uint32_t fcnt;
    unsigned dr;
    double snr;
  };
  std::vector<AdrSample> m_unsaved_adr;
  const DeviceState* m_last_downlink = nullptr;  // the device of the downlink last scheduled
  std::vector<std::function<void(const Event&)>> m_observers;
  std::vector<std::function<void(const Event&)>> m_recorders;
  std::map<uint64_t, DeviceState> m_devices;
  // DevEUIs by the DevAddr of a session or pending session, ascending;
  // entries of an address no longer in use are skipped where read. Built
  // on the first uplink after the devices were read or a session dropped.
  std::unordered_map<uint32_t, std::vector<uint64_t>> m_by_addr;
  bool m_by_addr_ok = false;
  void index_addr(uint32_t dev_addr, uint64_t dev_eui);
  std::map<uint64_t, unsigned> m_run_uplinks;  // per device, in this run
  uint32_t m_next_nwk_addr = 1;
  std::vector<Event> m_events;  // this run, the latest ones
  std::unique_ptr<Application> m_application;
};

// DevAddr of NetID `net_id` for network address `nwk_addr` (the address
// types of the LoRaWAN backend: prefix, NwkID, NwkAddr).
uint32_t dev_addr_for(uint32_t net_id, uint32_t nwk_addr);
// How many network addresses a NetID's DevAddr type has.
uint32_t nwk_addr_count(uint32_t net_id);

}  // namespace netserver
