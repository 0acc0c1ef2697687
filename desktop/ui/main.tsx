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
import { bootApp, onServiceBack } from "./frame/service";
import { resumeLongTest } from "./diagnostics/long";
import { listenDoctorEvents } from "./diagnostics/store";
import { WholeWindow } from "./root/root";
import { installPhoneHooks } from "./root/phone";
import "./login/link-sheet";
import "./main/main";
import "./games/views";
import "./update/store";

installErrorHandlers();
setupEffects();
installPhoneHooks();
// The diagnostics follow the service's runs from the start, whether their screen has been opened or not.
listenDoctorEvents();
onServiceBack(() => void resumeLongTest());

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
