// The screens and sheets the root can show, by name; each screen's own folder registers its view here.
import type { ComponentType } from "react";
import type { ScreenName } from "./select";
import type { ConfirmSpec } from "../controls/overlays";

export interface ScreenProps {
  confirm: (spec: ConfirmSpec) => void;
}

const views = new Map<ScreenName, ComponentType<ScreenProps>>();

export function registerScreen(name: ScreenName, view: ComponentType<ScreenProps>): void {
  views.set(name, view);
}

export function screenView(name: ScreenName): ComponentType<ScreenProps> | undefined {
  return views.get(name);
}

// The sheets the root mounts beside the screens; each decides itself when it is open.
const sheets: ComponentType[] = [];

export function registerSheet(view: ComponentType): void {
  if (!sheets.includes(view)) sheets.push(view);
}

export function sheetViews(): readonly ComponentType[] {
  return sheets;
}
