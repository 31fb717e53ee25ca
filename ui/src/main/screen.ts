// What the main panel hands each screen and banner: the snapshot it renders and the way to
// ask for a fresh one after a change.

import type { AppSnapshot } from "../shared/types";

export interface ScreenProps {
  snapshot: AppSnapshot;
  refresh: () => Promise<void>;
}
