// zarvik-sim --pcap read back by Wireshark's own dissectors (tshark): every
// frame of the demo with the channel, signal and time the air gave it, and
// the reports decrypted with the network's session keys to the bytes the
// network received. Skipped, with the reason, where tshark is not installed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sim = process.env.ZARVIK_SIM;
if (spawnSync("tshark", ["--version"]).error) {
  console.log("SKIP: tshark is not installed (scripts/install-deps installs it)");
  process.exit(0);
}

const dir = mkdtempSync(join(tmpdir(), "zarvik-capture-"));
process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
const pcap = join(dir, "air.pcapng");
const table = execFileSync(sim, ["--state", join(dir, "state"), "--wakes", "4", "--pcap", pcap,
  "--frames", join(dir, "frames.jsonl")], { encoding: "utf8" });
const frames = readFileSync(join(dir, "frames.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
execFileSync(sim, ["--state", join(dir, "state"), "--export-network", join(dir, "network.json")]);
const network = JSON.parse(readFileSync(join(dir, "network.json"), "utf8"));

function tshark(fields, extra = []) {
  const out = execFileSync("tshark", ["-r", pcap, ...extra, "-T", "fields", "-E", "separator=|",
    ...fields.flatMap((f) => ["-e", f])], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  return out.trimEnd().split("\n").map((l) => l.split("|"));
}

// A data frame without FPort: nothing after its frame header but the MIC.
const dataWithoutPort = (phy) => {
  const mtype = phy[0] >> 5;
  return mtype >= 2 && mtype <= 5 && phy.length === 12 + (phy[5] & 0x0f);
};

test("every frame is there with the channel, signal and start time the air gave it", () => {
  const rows = tshark(["frame.time_epoch", "loratap.version", "loratap.channel.frequency", "loratap.channel.bandwidth",
    "loratap.channel.sf", "loratap.rssi.packet", "loratap.rssi.snr", "loratap.syncword", "frame.comment",
    "lorawan.mhdr.mtype"]);
  assert.equal(rows.length, frames.length);
  const start = Date.parse(table.match(/^\s+1\s+\S+\s+(\S+Z)/m)[1]) * 1000;  // power-up 1 is world time 0
  rows.forEach(([epoch, version, freq, bw, sf, rssi, snr, sync, comment, mtype], i) => {
    const f = frames[i];
    const at = `frame ${i + 1}`;
    const [s, frac] = epoch.split(".");
    assert.equal(BigInt(s) * 1000000n + BigInt(frac.slice(0, 6)), BigInt(start + f.t_us), at);
    assert.equal(Number(version), 0, at);
    assert.equal(Number(freq), f.freq_hz, at);
    assert.equal(Number(bw) * 125000, f.bw_hz, at);
    assert.equal(Number(sf), f.sf, at);
    assert.equal(Number(sync), f.sync_word, at);
    const snr4 = Number(snr) > 127 ? Number(snr) - 256 : Number(snr);
    assert.equal(snr4, Math.round(f.snr_db * 4), at);
    assert.equal(f.snr_db >= 0 ? Number(rssi) - 139 : Number(rssi) / 4 - 139, Math.round(f.rssi_dbm), at);
    assert.ok(comment.startsWith(`${f.dir}, CR 4/${f.cr}`), `${at}: ${comment}`);
    assert.notEqual(mtype, "", `${at}: not dissected as LoRaWAN`);
  });
});

test("only downlinks without an FPort are flagged malformed", () => {
  const flagged = tshark(["frame.number", "_ws.malformed"]).filter((r) => r[1] !== "").map((r) => Number(r[0]));
  const expected = frames.map((f, i) => [f, i + 1]).filter(([f]) => f.dir === "down" &&
    dataWithoutPort(Buffer.from(f.phy, "hex"))).map(([, n]) => n);
  assert.deepEqual(flagged, expected);
});

test("with the session keys the reports decrypt to the bytes the network received", () => {
  const s = network.devices[0].session;
  // tshark 4.0 takes the DevAddr least significant byte first, as it is on the air.
  const devAddr = Buffer.from(s.devAddr, "hex").reverse().toString("hex");
  const key = `uat:encryption_keys_lorawan:"${devAddr}","${s.nwkSKey}","${s.appSKey}","${network.devices[0].joinEUI}"`;
  const rows = tshark(["lorawan.fport", "lorawan.frmpayload_decrypted"], ["-o", key, "-Y", "lorawan.fport == 10"]);
  const received = network.devices[0].reports.map((r) => r.payload.toLowerCase());
  assert.ok(received.length >= 3);
  assert.deepEqual(rows.map((r) => r[1]), received);
});

test("a join accept that ends after the node's power went is in the capture, heard by nobody", () => {
  // The first power-up cut 2 s after its join request ends: before RX1 opens.
  const request = frames.find((f) => f.dir === "up" && Buffer.from(f.phy, "hex")[0] >> 5 === 0);
  const cut = `${((request.t_us + request.airtime_us) / 1e6 + 2).toFixed(3)}s`;
  const late = join(dir, "late.pcapng");
  spawnSync(sim, ["--state", join(dir, "late"), "--wakes", "1", "--max-awake", cut, "--pcap", late],
    { encoding: "utf8" });
  const out = execFileSync("tshark", ["-r", late, "-T", "fields", "-E", "separator=|", "-e", "lorawan.mhdr.mtype",
    "-e", "frame.comment"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  const rows = out.trimEnd().split("\n").map((l) => l.split("|"));
  const accepts = rows.filter(([mtype]) => Number(mtype) === 1);
  assert.equal(accepts.length, 1, out);
  assert.ok(accepts[0][1].startsWith("down, CR 4/5, IQ inverted, heard by nobody"), accepts[0][1]);
});
