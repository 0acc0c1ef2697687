// Local storage that never throws: failed reads give null, failed writes do nothing.

export function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key: string, text: string): void {
  try {
    window.localStorage.setItem(key, text);
  } catch {
    // Storage full or disabled: the interface works without it.
  }
}

export function storageRemove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}
