import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Status } from "../frame/app-state";
import { gamesChannelLine } from "../games/games";
import { ownProfile, profileLabel, profileTitle, withMobileTwins, type Profile } from "../frame/servers";
import { mobileTrafficUsedUp, packageLeft } from "../route/route";
import { ServerFlag } from "./flag";
import { placeMenu } from "./sheet";
import { sent } from "../test/wire";

const nb = "\u00a0";

describe("mobile servers' names and twins", () => {
  const mobile = (name: string): Profile => ({ id: name, name, source: "mobile" });

  it.each([
    ["4G · Мобильный интернет · Москва", "Москва", "Москва"],
    ["Обход блокировок", "Мобильный интернет", "Стабильно на мобильной сети"],
    ["🇷🇺 Мобильный интернет | Авто", "Авто", "Авто"],
  ])("%j is labelled %j with the sub %j", (name, label, sub) => {
    expect(profileLabel(mobile(name))).toBe(label);
    expect(profileTitle(mobile(name))).toEqual({ name: "Мобильный интернет", sub });
  });

  it("titles an ordinary server with the way to change it, and the automatic choice with its hint", () => {
    expect(profileTitle({ id: "de", name: "🇩🇪 Германия" })).toEqual({
      name: "Германия",
      sub: "Нажмите, чтобы выбрать другой",
    });
    expect(profileTitle({ id: "a", name: "Авто", kind: "auto" }).sub).toBe("Сами выберем самый быстрый");
  });

  const list: Profile[] = [
    { id: "nl", name: "NL", mobileTwin: "nl-m" },
    { id: "nl-m", name: "NL mobile", source: "mobile" },
    { id: "de", name: "DE" },
  ];

  it.each([
    ["de", false, ["nl-m", "de"]],
    ["nl", false, ["nl", "de"]],
    ["de", true, ["nl", "de"]],
    ["nl-m", true, ["nl-m", "de"]],
  ] as const)("in use %j, used up %j, lists %j", (current, usedUp, ids) => {
    expect(withMobileTwins(list, current, usedUp).map((p) => p.id)).toEqual(ids);
  });

  // The service leaves a spent package's gbLeft out: beside a total it reads as 0 left.
  it.each([
    [{ available: true, mobile: { active: true, gbTotal: 10 } }, true, 0],
    [{ available: true, mobile: { active: true } }, false, null],
    [{ available: true, mobile: { active: true, gbLeft: 2, gbTotal: 10 } }, false, 2],
    [{ available: true, mobile: { active: false, gbTotal: 10 } }, false, null],
    [null, false, null],
  ])("package %j is used up: %j, left %j", (account, up, left) => {
    const a = account && sent("AccountInfo", account);
    expect([mobileTrafficUsedUp(a), packageLeft(a)]).toEqual([up, left]);
  });
});

describe("the games channel's line", () => {
  const settings = { gameMode: true, gameRoute: "vpn", mode: "tun" };
  const status: Status = { state: "connected", loggedIn: true, gamesAwg: true };

  it.each([
    [
      { gamesAwgServer: "NL", gamesAwgMs: 38.6 },
      { lead: "Канал для игр: Нидерланды", tail: `, 39${nb}мс` },
    ],
    [{ gamesAwgServer: "NL" }, { lead: "Канал для игр: Нидерланды", tail: "" }],
    [{ gamesAwgMs: 12 }, { lead: "Канал для игр", tail: `: 12${nb}мс` }],
    [{}, { lead: "Канал для игр подключён", tail: "" }],
  ])("%j reads %j", (extra, line) => expect(gamesChannelLine({ ...status, ...extra }, settings)).toEqual(line));

  it("is absent without the channel, off the VPN road or in proxy mode", () => {
    expect(gamesChannelLine({ ...status, gamesAwg: false }, settings)).toBeNull();
    expect(gamesChannelLine(status, { ...settings, gameRoute: "direct" })).toBeNull();
    expect(gamesChannelLine(status, { ...settings, mode: "proxy" })).toBeNull();
    expect(gamesChannelLine({ ...status, state: "reconnecting" }, settings)).toBeNull();
  });
});

describe("ServerFlag", () => {
  const html = (p: Profile | null) => renderToStaticMarkup(<ServerFlag profile={p} />);

  it.each([
    [{ id: "x", name: "Берлин", country: "de" }, 'data-country="DE"'],
    [{ id: "x", name: "Нью-Йорк", country: "US" }, 'viewBox="2 0 16 16"'],
    [{ id: "x", name: "Лондон", country: "GB" }, 'title="GB"'],
    [{ id: "x", name: "Авто (лучший)", country: "NL" }, "flag-auto"],
    [{ ...ownProfile, country: "DE" }, "flag-auto"],
    [null, "flag-auto"],
  ])("%j draws %s", (p, mark) => expect(html(p)).toContain(mark));

  it("draws the lock for the own proxy and the bolt for the automatic choice", () => {
    expect(html(ownProfile)).not.toEqual(html({ id: "a", name: "Авто", kind: "auto" }));
    expect(html({ id: "x", name: "Лондон", country: "GB" })).toContain("flag-globe");
  });
});

describe("placeMenu", () => {
  const sheet = { left: 0, top: 56, right: 420, bottom: 760 };
  it.each([
    [
      { x: 100, y: 200 },
      { x: 100, y: 200, originX: "left", originY: "top" },
    ],
    [
      { x: 380, y: 200 },
      { x: 180, y: 200, originX: "right", originY: "top" },
    ],
    [
      { x: 100, y: 740 },
      { x: 100, y: 620, originX: "left", originY: "bottom" },
    ],
    [
      { x: 2, y: 60 },
      { x: 8, y: 64, originX: "left", originY: "top" },
    ],
  ])("a menu at %j sits at %j", (at, placed) => expect(placeMenu(at, { w: 200, h: 120 }, sheet)).toEqual(placed));
});
