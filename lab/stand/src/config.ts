// The lab's network description (the shared net.json) and the paths of one run, as the stand-ins see them.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export interface CertSpec {
  names?: string[];
  ips?: string[];
  ca?: string;
  notBefore?: string;
  notAfter?: string;
}

export interface HostEntry {
  v4: string;
  v6?: string;
  names: string[];
  cert?: CertSpec;
}

export interface NetConfig {
  resolvers: string[];
  control: { address: string; port: number };
  hosts: Record<string, HostEntry>;
  extraCerts: Record<string, CertSpec>;
  records: Record<string, { A?: string[]; AAAA?: string[] }>;
}

export interface RunPaths {
  run: string;
  pki: string;
  log: string;
  ready: string;
}

export function loadNet(path: string): NetConfig {
  return JSON.parse(readFileSync(path, "utf8")) as NetConfig;
}

export function runPaths(run: string): RunPaths {
  return { run, pki: join(run, "pki"), log: join(run, "log"), ready: join(run, "sync", "ready") };
}

// The certificate and key that the run's authority issued under this name (a host key or an extra certificate).
export function leaf(paths: RunPaths, name: string): { cert: Buffer; key: Buffer } {
  return { cert: readFileSync(join(paths.pki, `${name}.pem`)), key: readFileSync(join(paths.pki, `${name}.key`)) };
}

export function caCert(paths: RunPaths): Buffer {
  return readFileSync(join(paths.pki, "ca.pem"));
}
