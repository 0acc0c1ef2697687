// The one written form of every control-channel name the interface uses.

export const Method = {
  status: "status",
  loginStart: "login.start",
  loginPoll: "login.poll",
  loginLinkPreview: "login.link.preview",
  loginLinkRedeem: "login.link.redeem",
  logout: "logout",
  profiles: "profiles",
  profilesRefresh: "profiles.refresh",
  profilesPing: "profiles.ping",
  connect: "connect",
  disconnect: "disconnect",
  reconnect: "reconnect",
  settingsGet: "settings.get",
  settingsSet: "settings.set",
  mobileSet: "mobile.set",
  account: "account",
  deviceRename: "device.rename",
  supportGet: "support.get",
  supportSend: "support.send",
  doctorRun: "doctor.run",
  doctorReport: "doctor.report",
  doctorFix: "doctor.fix",
  doctorCancel: "doctor.cancel",
  doctorCurrent: "doctor.current",
  doctorSend: "doctor.send",
  updateStatus: "update.status",
  updateCheck: "update.check",
  updateApply: "update.apply",
  updateSetAuto: "update.setAuto",
  connlogStart: "connlog.start",
  connlogStop: "connlog.stop",
  portalOpen: "portal.open",
  portalClose: "portal.close",
  gamesServers: "games.servers",
  proxyGet: "proxy.get",
  proxySet: "proxy.set",
  proxyDelete: "proxy.delete",
  proxyTest: "proxy.test",
} as const;

export const SvcEvent = {
  status: "status",
  doctor: "doctor",
  account: "account",
  doctorUpdate: "doctorUpdate",
  update: "update",
} as const;

export const ErrCode = {
  svcUnavailable: "svc_unavailable",
  timeout: "timeout",
  panelUnavailable: "panel_unavailable",
  blocked: "blocked",
  longRunning: "long_running",
  noToken: "no_token",
} as const;

export const UpdateState = {
  checking: "checking",
  downloading: "downloading",
  ready: "ready",
  installing: "installing",
  error: "error",
} as const;

export const GamesReason = {
  off: "games_off",
  wait: "games_wait",
  net: "games_net",
  core: "games_core",
  stopped: "games_stopped",
} as const;

export const ProxyWord = { socks5: "socks5", http: "http", none: "none", server: "server" } as const;
