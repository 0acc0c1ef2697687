// A small store of one record: shallow-merging writes, synchronous subscribers, and a hook to read it in a view.
import { useCallback, useSyncExternalStore } from "react";

export interface Store<T extends object> {
  get(): T;
  set(patch: Partial<T> | ((current: T) => Partial<T>)): void;
  subscribe(fn: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const subscribers = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const part = typeof patch === "function" ? patch(state) : patch;
      state = { ...state, ...part };
      for (const fn of [...subscribers]) fn();
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

// The selected value, rendered again whenever it changes by identity.
export function useStore<T extends object, S>(store: Store<T>, selector: (state: T) => S): S {
  const read = useCallback(() => selector(store.get()), [store, selector]);
  return useSyncExternalStore(store.subscribe, read, read);
}
