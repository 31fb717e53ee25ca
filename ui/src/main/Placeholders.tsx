// Stand-ins for the screens and the onboarding dialog that are not built yet.

import { api } from "../shared/api";
import { LogoMark } from "../shared/LogoMark";

export function PendingScreen({ title }: { title: string }) {
  return (
    <div className="screen">
      <header className="editorial-header">
        <div className="editorial-title-row">
          <h1 className="editorial-title">{title}</h1>
        </div>
      </header>
      <div className="card placeholder-card">此页面尚在建设中。</div>
    </div>
  );
}

export function OnboardingDialog({ refresh }: { refresh: () => Promise<void> }) {
  const finish = async () => {
    await api.completeOnboarding();
    await refresh();
  };
  return (
    <div className="modal-backdrop">
      <div className="modal-card" role="dialog" aria-modal="true" aria-label="欢迎使用 Vocalith">
        <div className="brand-row">
          <LogoMark size={28} />
          <span className="brand-name">欢迎使用 Vocalith</span>
        </div>
        <p className="card-sub">说话，不要打字</p>
        <button type="button" className="btn btn-primary" onClick={() => void finish()}>
          完成
        </button>
      </div>
    </div>
  );
}
