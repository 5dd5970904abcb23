// The network-server codec, loaded as a network server loads it (one script in
// a fresh context: no require, no Node globals), against reports that the
// firmware produced on the virtual board (codec/fixtures).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const root = new URL("../../", import.meta.url);
const context = {};
vm.runInNewContext(readFileSync(new URL("codec/zarvik.js", root), "utf8"), context, { filename: "zarvik.js" });
// The script's results are objects of its own context; copied into this one to compare.
const codec = Object.fromEntries(["decodeUplink", "encodeDownlink", "decodeDownlink"].map((name) =>
  [name, (input) => structuredClone(context[name](input))]));
const reports = JSON.parse(readFileSync(new URL("codec/fixtures/reports.json", root), "utf8"));
const scenario = JSON.parse(readFileSync(new URL("codec/fixtures/scenario.json", root), "utf8"));

const bytesOf = (hex) => Array.from(Buffer.from(hex, "hex"));
// The environment of power-up n, the scenario's overrides applied.
function environment(n) {
  const env = structuredClone(scenario.environment);
  for (const p of scenario.powerUps)
    if (p.n === n && p.environment)
      for (const [k, v] of Object.entries(p.environment)) env[k] = typeof v === "object" ? { ...env[k], ...v } : v;
  const plan = scenario.powerUps.find((p) => p.n === n) || {};
  return { env, plan };
}
const shunts = { solar: 0.0105, battery: 0.0115, output: 0.01 };
const flipped = { solar: true, battery: true, output: false };
const capitalised = { solar: "Solar", battery: "Battery", output: "Output" };

test("every report decodes to the float the node sent and to what the world measured", () => {
  assert.equal(reports.length, 4);
  for (const r of reports) {
    const n = r.fCnt + 1;  // one uplink per power-up
    const { env, plan } = environment(n);
    const bytes = bytesOf(r.payload);
    const out = codec.decodeUplink({ bytes, fPort: r.fPort });
    assert.deepEqual(out.errors, [], `report ${n}`);
    const d = out.data;
    const view = Buffer.from(bytes);
    const names = ["busVoltageSolar", "current_mASolar", "loadVoltageSolar", "busVoltageBattery", "current_mABattery",
      "loadVoltageBattery", "busVoltageOutput", "current_mAOutput", "loadVoltageOutput", "temperature", "humidity"];
    names.forEach((name, i) => {
      const f = view.readFloatLE(4 * i);
      if (Number.isNaN(f)) assert.equal(d[name], null, `${name} of report ${n}`);
      else assert.ok(Object.is(d[name], f), `${name} of report ${n}: ${d[name]} against ${f}`);
    });
    const inaAbsent = plan.faults && plan.faults.ina3221 && plan.faults.ina3221.absent;
    for (const ch of ["solar", "battery", "output"]) {
      const c = capitalised[ch];
      if (inaAbsent) {
        assert.equal(d["busVoltage" + c], null);
        assert.equal(d["current_mA" + c], null);
        assert.ok(out.warnings.some((w) => w.startsWith("current_mA" + c)));
        continue;
      }
      // The monitor's steps: 8 mV on the bus, 40 µV across the shunt.
      assert.ok(Math.abs(d["busVoltage" + c] - env[ch].busV) <= 0.008, `busVoltage${c} of report ${n}`);
      const expected = ((flipped[ch] ? -1 : 1) * env[ch].shuntmV) / shunts[ch];
      assert.ok(Math.abs(d["current_mA" + c] - expected) <= 0.04 / shunts[ch], `current_mA${c} of report ${n}`);
      if (env[ch].shuntmV === 0 && flipped[ch]) assert.ok(Object.is(d["current_mA" + c], -0), "a zero reading negated is -0");
    }
    assert.ok(Math.abs(d.temperature - env.temperatureC) < 0.001, `temperature of report ${n}`);
    assert.ok(Math.abs(d.humidity - env.humidityPct) < 0.001, `humidity of report ${n}`);
    assert.equal(d.batteryPercent, env.batteryPercent);
    assert.equal(d.pir, (plan.pirHighMs || 0) > 0);
    assert.equal(d.fall, plan.fall === true);
  }
});

test("the network's own decoder and the codec agree on every report", () => {
  for (const r of reports) {
    const out = codec.decodeUplink({ bytes: bytesOf(r.payload), fPort: r.fPort });
    // JSON parses -0.0 as -0, so a zero's sign is compared too.
    for (const [k, v] of Object.entries(r.network_decoded))
      assert.ok(Object.is(out.data[k], v), `${k} of fCnt ${r.fCnt}: codec ${out.data[k]}, network ${v}`);
    assert.deepEqual(Object.keys(out.data).sort(), Object.keys(r.network_decoded).sort());
  }
});

test("no report is guessed from a payload of the wrong length or port", () => {
  const good = bytesOf(reports[0].payload);
  for (const [bytes, fPort] of [[good.slice(0, 47), 10], [[...good, 0], 10], [[], 10], [good, 11], [good, 13]]) {
    const out = codec.decodeUplink({ bytes, fPort });
    assert.equal(out.data, undefined, `${bytes.length} bytes on port ${fPort}`);
    assert.equal(out.errors.length, 1);
  }
  assert.equal(codec.decodeUplink({ bytes: [...good.slice(0, 47), 256], fPort: 10 }).data, undefined);
});

// Each command as the node reads it (src/downlink.cpp).
const commands = [
  [{ output: "on" }, 13, [0x50]],
  [{ sleepMinutes: 1 }, 20, [0x01]],
  [{ sleepMinutes: 15 }, 20, [0x0f]],
  [{ sleepMinutes: 255 }, 20, [0xff]],
  [{ charging: "automatic" }, 30, [0x05]],
  [{ chargeCurrent_mA: 0 }, 30, [0x10]],
  [{ chargeCurrent_mA: 100 }, 30, [0x11]],
  [{ chargeCurrent_mA: 200 }, 30, [0x12]],
  [{ chargeCurrent_mA: 300 }, 30, [0x13]],
  [{ chargeCurrent_mA: 400 }, 30, [0x14]],
  [{ chargeCurrent_mA: 500 }, 30, [0x15]],
  [{ chargeCurrent_mA: 1000 }, 30, [0x1a]],
];

test("every downlink command encodes to the port and byte the node obeys, and back", () => {
  for (const [data, fPort, bytes] of commands) {
    const enc = codec.encodeDownlink({ data });
    assert.equal(enc.errors, undefined, JSON.stringify(data));
    assert.equal(enc.fPort, fPort);
    assert.deepEqual(enc.bytes, bytes);
    const dec = codec.decodeDownlink({ bytes, fPort });
    assert.deepEqual(dec.errors, []);
    assert.deepEqual(dec.data, data);
  }
});

test("values the node would not obey are refused", () => {
  const refused = [{ output: "off" }, { sleepMinutes: 0 }, { sleepMinutes: 256 }, { sleepMinutes: 2.5 },
    { sleepMinutes: "15" }, { charging: "manual" }, { chargeCurrent_mA: 600 }, { chargeCurrent_mA: -100 },
    { sleepMinutes: 15, output: "on" }, {}, { reboot: true }];
  for (const data of refused) {
    const enc = codec.encodeDownlink({ data });
    assert.equal(enc.bytes, undefined, JSON.stringify(data));
    assert.equal(enc.errors.length, 1);
  }
  // Bytes the node ignores or does not know, by port; and the ports it does not read.
  const ignored = [[13, 0x00], [13, 0x51], [20, 0x00], [30, 0x00], [30, 0x04], [30, 0x06], [30, 0x0f], [30, 0x16],
    [30, 0x19], [30, 0x1b], [30, 0xff], [10, 0x50], [21, 0x0f]];
  for (const [fPort, b] of ignored) {
    const dec = codec.decodeDownlink({ bytes: [b], fPort });
    assert.equal(dec.data, undefined, `port ${fPort} byte ${b}`);
    assert.equal(dec.errors.length, 1);
  }
  const extra = codec.decodeDownlink({ bytes: [0x0f, 0x99], fPort: 20 });
  assert.deepEqual(extra.data, { sleepMinutes: 15 });
  assert.equal(extra.warnings.length, 1);
});
