// The scripted service inside the development page: it plays the Chromium form's binding, so that the interface
// runs under the development server with no desktop program. Poke it from the console as window.__uiService.
import { ScriptedCore } from "./core";

declare global {
  interface Window {
    __kveloPost?: (message: string) => void;
    __uiService?: ScriptedCore;
  }
}

const core = new ScriptedCore();
core.attach((message) => setTimeout(() => window.__kveloReceive?.(message), 30));
window.__kveloPost = (text) => core.receive(text);
window.__uiService = core;
