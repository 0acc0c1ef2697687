import { describe, expect, it } from "vitest";
import type { AccountSummary } from "../frame/account";
import { devicesLine, subscriptionLine, supportRowText } from "./screen";

const plain = (t: string | null) => t?.replaceAll("\u00a0", " ") ?? null;
const base: AccountSummary = { days: 12, devicesLimit: 5, unlimited: false, trial: false, fromBot: true };

describe("the account lines", () => {
  it.each<[string, Partial<AccountSummary>, string | null]>([
    ["days and a date", { expiresAt: Date.UTC(2026, 2, 5, 12) / 1000 }, "до 5 марта 2026 · 12 дней"],
    ["days only, on trial", { trial: true, days: 1 }, "1 день · пробная"],
    ["no day left, on trial", { trial: true, days: 0 }, "закончилась"],
    ["neither days nor date", { days: null }, null],
  ])("writes the subscription with %s", (_, over, line) => {
    expect(plain(subscriptionLine({ ...base, ...over }))).toBe(line);
  });

  it.each<[string, Partial<AccountSummary>, "relogin" | null, string | null]>([
    ["unlimited without a count", { unlimited: true }, null, "без ограничения"],
    ["unlimited with a count", { unlimited: true, devicesUsed: 3 }, null, "3 · без ограничения"],
    ["a limit without a count", {}, null, "до 5 · нет связи с сервером"],
    ["a limit without a count while a relogin is due", {}, "relogin", "до 5 · занято — после повторного входа"],
    ["a known count", { devicesUsed: 2 }, null, "2 из 5"],
    ["no limit at all", { devicesLimit: 0 }, null, null],
  ])("writes the devices with %s", (_, over, issue, line) => {
    expect(devicesLine({ ...base, ...over }, issue)).toBe(line);
  });

  it("names a blocked account on the support row before any account issue", () => {
    expect(plain(supportRowText({ account: { blocked: true }, accountIssue: "relogin" }))).toBe(
      "Аккаунт заблокирован — напишите нам в Telegram",
    );
    expect(supportRowText({ account: null, accountIssue: null })).toBe("Чат с нами в приложении");
  });
});
