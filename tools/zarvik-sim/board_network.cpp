#include "board_network.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "image.h"
#include "netserver/frame.h"

namespace zsim {

namespace {

// The network's session that the board's names by its DevAddr.
bool session_agrees(const std::string& dir, const nlohmann::json& board, const netserver::DeviceState& d,
                    std::string* error) {
  const std::string addr = board.value("devAddr", "");
  const netserver::Session* s = nullptr;
  for (const auto* x : {&d.session, &d.pending})
    if (*x && netserver::to_hex(std::vector<uint8_t>{static_cast<uint8_t>((*x)->dev_addr >> 24),
                                                     static_cast<uint8_t>((*x)->dev_addr >> 16),
                                                     static_cast<uint8_t>((*x)->dev_addr >> 8),
                                                     static_cast<uint8_t>((*x)->dev_addr)}) == addr)
      s = &**x;
  const std::string net = dir + "/network.db", eep = dir + "/eeprom.bin";
  const std::string how = ". To go on: put back the network.db (with its -wal) or the eeprom.bin that belongs with "
                          "the other, or --reset to start board and network anew";
  if (!s) {
    *error = "state folder " + dir + ": the board's EEPROM holds a session with DevAddr " + addr + ", which " + net +
             " does not hold (" + (d.session ? "its session has another DevAddr" : "it holds no session") +
             "): the network is older than its node (its -wal lost, or an older copy put back), and would answer "
             "none of its frames" + how;
    return false;
  }
  const uint32_t down = board.value("nFCntDown", 0u), up = board.value("fCntUp", 0u);
  if (down > 0 && down >= s->nfcnt_down) {
    *error = "state folder " + dir + ": the board's EEPROM has taken downlink counter " + std::to_string(down) +
             ", but " + net + " would send the next downlink with " + std::to_string(s->nfcnt_down) +
             ": the network is older than its node (its -wal lost, or an older copy put back), and the node would "
             "refuse its downlinks" + how;
    return false;
  }
  if (s->has_fcnt_up && s->fcnt_up > up) {
    *error = "state folder " + dir + ": the board's EEPROM would send its next uplink with counter " +
             std::to_string(up) + ", but " + net + " has taken " + std::to_string(s->fcnt_up) + " already: " + eep +
             " is older than the network (an older copy put back?), and the network would drop its uplinks as "
             "replays" + how;
    return false;
  }
  return true;
}

}  // namespace

bool board_agrees(const std::string& dir, const std::vector<netserver::DeviceState>& known, bool new_network,
                  std::string* error) {
  const std::string path = dir + "/eeprom.bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (img.size() != zarvik_eeprom::kImageSize) return true;  // refused with its size by the tool's checks
  const nlohmann::json j = zarvik_eeprom::decode(img.data(), zarvik_eeprom::Options{false, false});
  if (!j.value("formatted", false) || !j["controlBlock"].is_object() || !j["dataBlock"].is_object()) return true;
  const nlohmann::json& db = j["dataBlock"];
  const std::string eui = j["controlBlock"].value("devEUI", "");
  const bool nonces = db["nonces"].is_object() && db["nonces"].value("state", "") == "present" &&
                      db["nonces"].value("signatureValid", false);
  const bool session = db["session"].is_object() && db["session"].value("state", "present") == "present" &&
                       db["session"].value("signatureValid", false) && db["session"].value("belongsToNonces", false);
  if (!nonces && !session) return true;
  for (const netserver::DeviceState& d : known)
    if (netserver::eui_to_string(d.config.dev_eui) == eui)
      return !session || session_agrees(dir, db["session"], d, error);
  // A network.json beside it is imported before the first power-up (and
  // checked then against the scenario's device).
  std::ifstream old(dir + "/network.json");
  if (old) {
    const nlohmann::json n = nlohmann::json::parse(old, nullptr, false);
    if (n.is_object() && n.contains("devices") && n["devices"].is_array())
      for (const nlohmann::json& d : n["devices"])
        if (d.is_object() && d.contains("devEUI") && d["devEUI"].is_string()) {
          std::optional<uint64_t> e = netserver::eui_from_string(d["devEUI"].get<std::string>());
          if (e && netserver::eui_to_string(*e) == eui) return true;
        }
  }
  if (new_network) return true;
  std::string held;
  if (session)
    held = "a session (DevAddr " + db["session"].value("devAddr", "?") + ", FCntUp " +
           std::to_string(db["session"].value("fCntUp", 0u)) + ")";
  if (nonces)
    held += std::string(session ? " and " : "") + "DevNonces up to " +
            std::to_string(db["nonces"].value("devNonce", 0u));
  struct stat st {};
  const std::string net = dir + "/network.db";
  std::string where = stat(net.c_str(), &st) != 0 ? net + " is missing"
                      : known.empty()             ? net + " holds no network"
                                                  : net + " does not know that device";
  *error = "state folder " + dir + ": the board's EEPROM holds " + held + " of DevEUI " + eui + ", but " + where +
           ": the network this node joined is gone, and a new one would answer none of its frames. To go on: "
           "--reset starts board and network anew; or put that network back (its network.db with its -wal, or its "
           "export from --export-network as " + dir + "/network.json, imported once); or --new-network runs the "
           "node against a new network that does not know it";
  return false;
}

}  // namespace zsim
