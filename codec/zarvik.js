// Payload codec of the Zarvik node for LoRaWAN network servers (The Things
// Stack, ChirpStack v4: decodeUplink / encodeDownlink / decodeDownlink). One
// plain script, no modules; the layout is described in docs/payload.md.

var REPORT_PORT = 10;
var REPORT_SIZE = 48;
var PORT_OUTPUT = 13;
var PORT_SLEEP = 20;
var PORT_CHARGING = 30;

// The report's floats, in order, with their unit (for the documentation).
var REPORT_FLOATS = [
  "busVoltageSolar", "current_mASolar", "loadVoltageSolar",
  "busVoltageBattery", "current_mABattery", "loadVoltageBattery",
  "busVoltageOutput", "current_mAOutput", "loadVoltageOutput",
  "temperature", "humidity"
];

// Manual charge currents in mA by port-30 command byte.
var MANUAL_CHARGE = { 0x10: 0, 0x11: 100, 0x12: 200, 0x13: 300, 0x14: 400, 0x15: 500, 0x1a: 1000 };
var CHARGE_AUTOMATIC = 0x05;
var OUTPUT_ON = 0x50;

function hex2(b) {
  return "0x" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
}

// IEEE 754 single precision, little-endian, from bytes[off..off+3];
// null for NaN (a sensor that did not answer).
function float32le(bytes, off) {
  var bits = (bytes[off] | (bytes[off + 1] << 8) | (bytes[off + 2] << 16) | (bytes[off + 3] << 24)) >>> 0;
  var sign = bits >>> 31 ? -1 : 1;
  var exponent = (bits >>> 23) & 0xff;
  var mantissa = bits & 0x7fffff;
  if (exponent === 0xff) return mantissa ? null : sign * Infinity;
  if (exponent === 0) return sign * mantissa * Math.pow(2, -149);
  return sign * (1 + mantissa / 8388608) * Math.pow(2, exponent - 127);
}

function checkBytes(bytes, errors) {
  if (!bytes || typeof bytes.length !== "number") {
    errors.push("bytes: expected an array of bytes");
    return false;
  }
  for (var i = 0; i < bytes.length; i++) {
    var b = bytes[i];
    if (typeof b !== "number" || b !== Math.floor(b) || b < 0 || b > 255) {
      errors.push("bytes[" + i + "]: not a byte (" + b + ")");
      return false;
    }
  }
  return true;
}

function decodeReport(bytes, warnings) {
  var data = {};
  for (var i = 0; i < REPORT_FLOATS.length; i++) {
    var v = float32le(bytes, 4 * i);
    if (v === null) warnings.push(REPORT_FLOATS[i] + ": no reading (NaN: the sensor did not answer)");
    data[REPORT_FLOATS[i]] = v;
  }
  data.pir = bytes[44] !== 0;
  data.fall = bytes[45] !== 0;
  data.batteryPercent = bytes[46];
  if (bytes[46] > 100) warnings.push("batteryPercent: " + bytes[46] + " is above 100");
  if (bytes[47] !== 0) warnings.push("byte 47: padding is " + hex2(bytes[47]) + ", not 0");
  return data;
}

function decodeUplink(input) {
  var errors = [];
  var warnings = [];
  var bytes = input.bytes;
  if (!checkBytes(bytes, errors)) return { errors: errors, warnings: warnings };
  if (input.fPort !== REPORT_PORT) {
    errors.push("fPort: " + input.fPort + " carries no uplink of this node (reports are on port 10)");
    return { errors: errors, warnings: warnings };
  }
  if (bytes.length !== REPORT_SIZE) {
    errors.push("bytes: a report is 48 bytes, this one is " + bytes.length);
    return { errors: errors, warnings: warnings };
  }
  return { data: decodeReport(bytes, warnings), warnings: warnings, errors: errors };
}

// One command per downlink; `data` holds exactly one of:
//   output: "on"                        (port 13)
//   sleepMinutes: 1..255                (port 20)
//   charging: "automatic"               (port 30)
//   chargeCurrent_mA: 0, 100, 200, 300, 400, 500 or 1000 (port 30, manual)
function encodeDownlink(input) {
  var data = input.data || {};
  var keys = [];
  for (var k in data) if (Object.prototype.hasOwnProperty.call(data, k)) keys.push(k);
  if (keys.length !== 1)
    return { errors: ["data: expected exactly one of output, sleepMinutes, charging, chargeCurrent_mA"] };
  var key = keys[0];
  var v = data[key];
  if (key === "output") {
    if (v !== "on") return { errors: ["output: only \"on\" exists (no command switches the line off)"] };
    return { fPort: PORT_OUTPUT, bytes: [OUTPUT_ON] };
  }
  if (key === "sleepMinutes") {
    if (typeof v !== "number" || v !== Math.floor(v) || v < 1 || v > 255)
      return { errors: ["sleepMinutes: expected a whole number of minutes from 1 to 255, got " + v] };
    return { fPort: PORT_SLEEP, bytes: [v] };
  }
  if (key === "charging") {
    if (v !== "automatic") return { errors: ["charging: only \"automatic\" exists (manual: chargeCurrent_mA)"] };
    return { fPort: PORT_CHARGING, bytes: [CHARGE_AUTOMATIC] };
  }
  if (key === "chargeCurrent_mA") {
    for (var b in MANUAL_CHARGE)
      if (MANUAL_CHARGE[b] === v) return { fPort: PORT_CHARGING, bytes: [Number(b)] };
    return { errors: ["chargeCurrent_mA: expected 0, 100, 200, 300, 400, 500 or 1000, got " + v] };
  }
  return { errors: ["data." + key + ": not a command of this node"] };
}

// What the node makes of a downlink: only its first byte counts.
function decodeDownlink(input) {
  var errors = [];
  var warnings = [];
  var bytes = input.bytes;
  if (!checkBytes(bytes, errors)) return { errors: errors, warnings: warnings };
  if (bytes.length === 0) {
    errors.push("bytes: empty; the node takes no command from it");
    return { errors: errors, warnings: warnings };
  }
  if (bytes.length > 1) warnings.push("bytes: only the first of " + bytes.length + " counts");
  var c = bytes[0];
  if (input.fPort === PORT_OUTPUT) {
    if (c === OUTPUT_ON) return { data: { output: "on" }, warnings: warnings, errors: errors };
    errors.push("port 13: " + hex2(c) + " is ignored (0x50 switches the output on)");
  } else if (input.fPort === PORT_SLEEP) {
    if (c !== 0) return { data: { sleepMinutes: c }, warnings: warnings, errors: errors };
    errors.push("port 20: 0x00 is ignored (1 to 255 minutes)");
  } else if (input.fPort === PORT_CHARGING) {
    if (c === CHARGE_AUTOMATIC) return { data: { charging: "automatic" }, warnings: warnings, errors: errors };
    if (Object.prototype.hasOwnProperty.call(MANUAL_CHARGE, c))
      return { data: { chargeCurrent_mA: MANUAL_CHARGE[c] }, warnings: warnings, errors: errors };
    errors.push("port 30: " + hex2(c) + " is unknown (the node re-applies its manual current if in manual mode)");
  } else {
    errors.push("fPort: " + input.fPort + " carries no command of this node");
  }
  return { errors: errors, warnings: warnings };
}
