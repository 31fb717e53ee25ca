// The main panel's root: holds the snapshot, the selected tab, the sidebar,
// the two banners and the screen slot, with the onboarding dialog on top
// until onboarding is completed. Only the selected tab's screen is mounted:
// leaving a tab discards what was typed or opened on it, and each opening
// fills its cards from the current config again.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import type { LLMConfig } from "../shared/types";
import { Sidebar, type Tab } from "./Sidebar";
import { StatusBanner, UpdateBanner } from "./Banners";
import { HomeScreen } from "./HomeScreen";
import { HistoryScreen } from "./HistoryScreen";
import { DictionaryScreen } from "./DictionaryScreen";
import { OnboardingDialog } from "./OnboardingDialog";
import { SettingsScreen } from "./SettingsScreen";
import { useAppSnapshot } from "./useAppSnapshot";

export function App() {
  const { snapshot, refresh: refreshSnapshot, patch } = useAppSnapshot();
  const [tab, setTab] = useState<Tab>("home");
  const refresh = useCallback(async () => {
    await refreshSnapshot();
  }, [refreshSnapshot]);
  // Every tab opens at its top, not where the previous one was scrolled to.
  const column = useRef<HTMLElement>(null);
  useEffect(() => {
    column.current?.scrollTo?.(0, 0);
  }, [tab]);

  if (!snapshot) return <div className="app-loading">正在初始化 Vocalith for Linux…</div>;

  const setSandboxText = (text: string) => {
    patch((s) => ({ ...s, sandboxText: text }));
    return api.setSandboxText(text);
  };

  // The switch shows its new position at once; the program's answer follows.
  const changePreferences = (config: LLMConfig) => {
    patch((s) => ({ ...s, config }));
    void api.updatePreferences(config).then(refresh).catch(() => {});
  };

  return (
    <div className="app-frame">
      <Sidebar snapshot={snapshot} tab={tab} onSelect={setTab} />
      <main className="main-column" ref={column}>
        <div className="main-content">
          <UpdateBanner snapshot={snapshot} refresh={refresh} />
          <StatusBanner snapshot={snapshot} refresh={refresh} />
          {tab === "home" && (
            <HomeScreen snapshot={snapshot} refresh={refresh} setSandboxText={setSandboxText} />
          )}
          {tab === "history" && <HistoryScreen snapshot={snapshot} refresh={refresh} />}
          {tab === "dictionary" && <DictionaryScreen snapshot={snapshot} refresh={refresh} />}
          {tab === "settings" && (
            <SettingsScreen snapshot={snapshot} refresh={refresh} changePreferences={changePreferences} />
          )}
        </div>
      </main>
      {!snapshot.config.onboardingCompleted && <OnboardingDialog snapshot={snapshot} refresh={refreshSnapshot} />}
    </div>
  );
}
