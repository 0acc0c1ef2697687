// The one button that opens the renewal on the site, disabled with a spinner while the renewal link is fetched.
import { Spinner } from "../controls/basic";
import { useBusy } from "../frame/flight";
import { renewSubscription } from "./actions";

export function RenewButton({ label, className = "btn btn-primary btn-sm" }: { label: string; className?: string }) {
  const renewing = useBusy("renew");
  return (
    <button type="button" className={className} disabled={renewing} onClick={() => void renewSubscription()}>
      {renewing && <Spinner />}
      {label}
    </button>
  );
}
