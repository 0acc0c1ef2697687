// The control channel's records as the service declares them (wire.json, written from its own declarations), and the
// check that a record the tests feed the page is one the service can send: every member declared, of its type, and
// none of those the service leaves out when empty present with an empty value.
import wire from "./wire.json";

export type WireType =
  | "bool"
  | "int"
  | "number"
  | "string"
  | "any"
  | { record: string }
  | { list: WireType }
  | { map: WireType }
  | { optional: WireType }
  | { nullable: WireType }
  | { enum: string[] };

interface WireMember {
  name: string;
  type: WireType;
  omitEmpty: boolean;
}

interface WireRecord {
  members: WireMember[];
  open: boolean;
}

const records = wire.records as Record<string, WireRecord>;
const methods = wire.methods as Record<string, string | null>;
const events = wire.events as Record<string, string>;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The values the writer leaves out of an omitted-when-empty member: false, 0, "", [], {} and null; a record and a
// present optional holding false or 0 are written.
function isEmpty(type: WireType, v: unknown): boolean {
  if (typeof type === "object" && "optional" in type) return v === null;
  if (typeof type === "object" && "nullable" in type) return false;
  if (typeof type === "object" && "record" in type) return false;
  if (v === null || v === false || v === 0 || v === "") return true;
  if (Array.isArray(v)) return v.length === 0;
  return isObject(v) && Object.keys(v).length === 0;
}

function checkType(type: WireType, v: unknown, path: string, out: string[]): void {
  const wrong = (what: string) => out.push(`${path}: ${what}, not ${JSON.stringify(v)}`);
  if (type === "any") return;
  if (type === "bool") {
    if (typeof v !== "boolean") wrong("a boolean");
  } else if (type === "int") {
    if (!Number.isInteger(v)) wrong("an integer");
  } else if (type === "number") {
    if (typeof v !== "number" || !Number.isFinite(v)) wrong("a number");
  } else if (type === "string") {
    if (typeof v !== "string") wrong("a string");
  } else if ("optional" in type || "nullable" in type) {
    if (v !== null) checkType("optional" in type ? type.optional : type.nullable, v, path, out);
  } else if ("list" in type) {
    if (!Array.isArray(v)) wrong("a list");
    else v.forEach((item, i) => checkType(type.list, item, `${path}[${i}]`, out));
  } else if ("map" in type) {
    if (!isObject(v)) wrong("an object");
    else for (const [k, item] of Object.entries(v)) checkType(type.map, item, `${path}.${k}`, out);
  } else if ("enum" in type) {
    if (typeof v !== "string" || !type.enum.includes(v)) wrong(`one of ${type.enum.join(", ")}`);
  } else {
    checkRecordAt(type.record, v, path, out);
  }
}

function checkRecordAt(name: string, v: unknown, path: string, out: string[]): void {
  const rec = records[name];
  if (!rec) {
    out.push(`${path}: no record ${name}`);
    return;
  }
  if (!isObject(v)) {
    out.push(`${path}: a ${name} record, not ${JSON.stringify(v)}`);
    return;
  }
  for (const [key, value] of Object.entries(v)) {
    const at = path ? `${path}.${key}` : key;
    if (value === undefined) continue;
    const m = rec.members.find((d) => d.name === key);
    if (!m) {
      if (!rec.open) out.push(`${at}: ${name} has no such member`);
      continue;
    }
    if (m.omitEmpty && isEmpty(m.type, value)) {
      out.push(`${at}: never sent as ${JSON.stringify(value)}, the service leaves it out`);
      continue;
    }
    checkType(m.type, value, at, out);
  }
}

// What is wrong with a record as the service would send it: empty when nothing is.
export function wireFaults(record: string, value: unknown): string[] {
  const out: string[] = [];
  checkRecordAt(record, value, "", out);
  return out.map((f) => `${record} ${f}`);
}

// A fixture the tests feed the page as a given record: returned as it is, or the test fails at once.
export function sent<T>(record: string, value: T): T {
  const faults = wireFaults(record, value);
  if (faults.length > 0) throw new Error(`a ${record} the service never sends:\n${faults.join("\n")}`);
  return value;
}

// The record a method answers with: null for a method answered with none, undefined for one not on the channel.
export function methodRecord(method: string): string | null | undefined {
  return method in methods ? (methods[method] ?? null) : undefined;
}

export function eventRecord(event: string): string | undefined {
  return events[event];
}

// What is wrong with a method's answer or an event's data.
export function answerFaults(method: string, value: unknown): string[] {
  const record = methodRecord(method);
  if (record === undefined) return [`${method}: not a method of the channel`];
  if (record === null)
    return value === null || value === undefined || (isObject(value) && Object.keys(value).length === 0)
      ? []
      : [`${method}: answers {}, not ${JSON.stringify(value)}`];
  return wireFaults(record, value).map((f) => `${method}: ${f}`);
}

export function eventFaults(event: string, value: unknown): string[] {
  const record = eventRecord(event);
  if (record === undefined) return [`${event}: not an event of the channel`];
  return wireFaults(record, value).map((f) => `${event}: ${f}`);
}
