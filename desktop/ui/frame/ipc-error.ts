// The one error type of every failed service or shell call, and the conversion of anything thrown into it.

export class IpcError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = "IpcError";
    this.code = code;
  }
}

export const fallbackMessage = "Что-то пошло не так";

// An IpcError stays; an object with both code and message (an ErrorInfo of the core) keeps them as texts;
// a thrown text keeps its words under "internal"; anything else is the general failure.
export function toIpcError(thrown: unknown): IpcError {
  if (thrown instanceof IpcError) return thrown;
  if (typeof thrown === "object" && thrown !== null && "code" in thrown && "message" in thrown) {
    const info = thrown as { code: unknown; message: unknown };
    return new IpcError(String(info.code), String(info.message));
  }
  if (typeof thrown === "string") return new IpcError("internal", thrown);
  return new IpcError("internal", fallbackMessage);
}

export function errorText(thrown: unknown): string {
  return toIpcError(thrown).message;
}
