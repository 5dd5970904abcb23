// The codec's own constants (ports, command bytes, the manual charge currents)
// against the node's shared facts, as the program named by ZARVIK_CONTRACT_JSON
// writes them (tests/contract/contract_json.cpp).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const exporter = process.env.ZARVIK_CONTRACT_JSON;
const root = new URL("../../", import.meta.url);
const context = {};
vm.runInNewContext(readFileSync(new URL("codec/zarvik.js", root), "utf8"), context, { filename: "zarvik.js" });

test("the codec's ports, command bytes and charge currents are the node's", () => {
  assert.ok(exporter, "ZARVIK_CONTRACT_JSON names the program that writes the shared facts");
  const facts = JSON.parse(execFileSync(exporter, { encoding: "utf8" }));
  assert.equal(context.REPORT_PORT, facts.reportPort);
  assert.equal(context.REPORT_SIZE, facts.reportBytes);
  assert.equal(context.PORT_OUTPUT, facts.portOutputLine);
  assert.equal(context.PORT_SLEEP, facts.portSleepInterval);
  assert.equal(context.PORT_CHARGING, facts.portChargingMode);
  assert.equal(context.OUTPUT_ON, facts.outputOn);
  assert.equal(context.CHARGE_AUTOMATIC, facts.chargeAutomatic);
  const manual = Object.fromEntries(facts.manualCharge.map((s) => [String(s.command), s.milliamps]));
  assert.deepEqual({ ...context.MANUAL_CHARGE }, manual);
  // And the codec acts on them: each current encodes to its byte and back.
  for (const s of facts.manualCharge) {
    const down = context.encodeDownlink({ data: { chargeCurrent_mA: s.milliamps } });
    assert.equal(down.fPort, facts.portChargingMode);
    assert.deepEqual([...down.bytes], [s.command]);
    const up = context.decodeDownlink({ fPort: facts.portChargingMode, bytes: [s.command] });
    assert.equal(up.data.chargeCurrent_mA, s.milliamps);
  }
});
