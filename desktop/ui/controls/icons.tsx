// The interface's line icons on a 24 x 24 grid, drawn as inline vector images in the current text colour.
import type { SVGProps } from "react";
import {
  Activity,
  AppWindow,
  Calendar,
  Check,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  Clock,
  Download,
  Folder,
  Gamepad2,
  Globe,
  HelpCircle,
  Info,
  LayoutGrid,
  Lock,
  LogOut,
  Minus,
  MonitorSmartphone,
  Pencil,
  Plus,
  Power,
  RefreshCw,
  Search,
  Send,
  Settings,
  ShieldCheck,
  Signal,
  Stethoscope,
  Trash2,
  TriangleExclamationPoint,
  Undo2,
  Wifi,
  X,
  Zap,
} from "lucide-static";

// The drawing inside a full <svg> text.
function inner(svg: string): string {
  return svg
    .replace(/^[\s\S]*?<svg[^>]*>/, "")
    .replace(/<\/svg>\s*$/, "")
    .trim();
}

const drawings = {
  bolt: inner(Zap),
  power: inner(Power),
  x: inner(X),
  check: inner(Check),
  chevronRight: inner(ChevronRight),
  chevronLeft: inner(ChevronLeft),
  chevronDown: inner(ChevronDown),
  gear: inner(Settings),
  pulse: inner(Activity),
  shield: inner(ShieldCheck),
  globe: inner(Globe),
  window: inner(AppWindow),
  calendar: inner(Calendar),
  devices: inner(MonitorSmartphone),
  refresh: inner(RefreshCw),
  minus: inner(Minus),
  plus: inner(Plus),
  search: inner(Search),
  folder: inner(Folder),
  trash: inner(Trash2),
  alert: inner(TriangleExclamationPoint),
  info: inner(Info),
  clock: inner(Clock),
  send: inner(Send),
  save: inner(Download),
  undo: inner(Undo2),
  pencil: inner(Pencil),
  app: inner(LayoutGrid),
  logout: inner(LogOut),
  question: inner(HelpCircle),
  lock: inner(Lock),
  signal: inner(Signal),
  gamepad: inner(Gamepad2),
  wifi: inner(Wifi),
  stethoscope: inner(Stethoscope),
} as const;

export type IconName = keyof typeof drawings;
export const iconNames = Object.keys(drawings) as IconName[];

// Icons whose shapes are filled rather than outlined.
const filled: Partial<Record<IconName, true>> = { bolt: true };

export function Icon({ name, ...rest }: { name: IconName } & SVGProps<SVGSVGElement>) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill={filled[name] ? "currentColor" : "none"}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      {...rest}
      dangerouslySetInnerHTML={{ __html: drawings[name] }}
    />
  );
}
