// The page's start: error handlers, page-wide guards, the first render, then the boot.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/controls.css";
import "./login/login.css";
import "./main/main.css";
import "./main/power.css";
import "./killswitch/sheet.css";
import "./servers/sheet.css";
import "./ownproxy/sheet.css";
import "./programs/programs.css";
import "./games/games.css";
import "./route/route.css";
import "./account/account.css";
import "./support/support.css";
import "./settings/settings.css";
import "./diagnostics/diagnostics.css";
import { installErrorHandlers } from "./frame/report";
import { setupEffects } from "./backdrop/effects";
import { bootApp } from "./frame/service";
import { WholeWindow } from "./root/root";
import { installPhoneHooks } from "./root/phone";
import "./login/login";
import "./login/link-sheet";
import "./main/main";
import "./killswitch/sheet";
import "./servers/sheet";
import "./ownproxy/sheet";
import "./programs/sheet";
import "./games/views";
import "./account/ended";
import "./support/screen";
import "./settings/screen";
import "./diagnostics/screen";
import "./update/store";

installErrorHandlers();
setupEffects();
installPhoneHooks();

// No context menu outside text fields, and no reload keys.
document.addEventListener("contextmenu", (e) => {
  const t = e.target as HTMLElement | null;
  if (!t?.closest("input, textarea")) e.preventDefault();
});
document.addEventListener("keydown", (e) => {
  if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "r")) e.preventDefault();
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <WholeWindow />
  </StrictMode>,
);
void bootApp();
