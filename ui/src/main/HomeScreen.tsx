// The home screen: usage statistics, the 26-week heat map and the sandbox.

import { useMemo } from "react";
import type { AppSnapshot } from "../shared/types";
import { buildHeatmap, heatColor } from "./heatmap";
import { shortenCount } from "./labels";
import { SandboxCard } from "./SandboxCard";
import type { ScreenProps } from "./screen";

interface Props extends ScreenProps {
  setSandboxText: (text: string) => Promise<void>;
}

export function HomeScreen({ snapshot, setSandboxText }: Props) {
  return (
    <div className="screen home">
      <header className="editorial-header">
        <div className="editorial-title-row">
          <h1 className="editorial-title">说话，不要打字</h1>
          <span className="editorial-badge">LINUX NATIVE · V0.5</span>
        </div>
        <p className="editorial-sub">
          豆包 Seed-ASR 2.0 / OpenAI & Groq / 本机 886MB SenseVoice FP32 三擎声学 ｜ 亚秒级结构化排版与模糊声韵专属词库
        </p>
      </header>
      <StatsCard snapshot={snapshot} />
      <HeatmapCard snapshot={snapshot} />
      <SandboxCard snapshot={snapshot} setSandboxText={setSandboxText} />
    </div>
  );
}

function StatsCard({ snapshot: s }: { snapshot: AppSnapshot }) {
  const st = s.stats;
  const columns = [
    { value: shortenCount(st.totalCharacters), unit: "字", label: "累计口述成稿", accent: true },
    { value: String(st.timeSavedMinutes), unit: "分钟", label: "累计节省敲键时间" },
    { value: String(st.averageCpm), unit: "字/分", label: "平均口述吞吐语速" },
    { value: st.averageLatencyMs === 0 ? "—" : String(st.averageLatencyMs), unit: "ms", label: "云端平均首包延迟" },
  ];
  return (
    <div className="card stats-card">
      {columns.map((c) => (
        <div className="stat-col" key={c.label}>
          <div className="stat-value-row">
            <span className={`stat-value${c.accent ? " accent" : ""}`}>{c.value}</span>
            <span className="stat-unit">{c.unit}</span>
          </div>
          <span className="stat-label">{c.label}</span>
        </div>
      ))}
    </div>
  );
}

const LEGEND_COUNTS = [0, 120, 450, 1000];

function HeatmapCard({ snapshot: s }: { snapshot: AppSnapshot }) {
  const daily = s.stats.dailyCounts;
  // Rebuilt from the current date whenever the counts change.
  const columns = useMemo(() => buildHeatmap(daily, new Date()), [daily]);
  return (
    <div className="card">
      <div className="card-heading-row">
        <div>
          <div className="card-title">创作节律热力矩阵</div>
          <div className="card-sub">
            过去 26 周每日语音创作密度分布 · 活跃 {s.stats.activeDays} 天 · 词库守护 {s.lexicon.length} 词
          </div>
        </div>
        <div className="heat-legend">
          <span>少</span>
          {LEGEND_COUNTS.map((n) => (
            <span key={n} className="heat-swatch" style={{ background: heatColor(n) }} />
          ))}
          <span>多</span>
        </div>
      </div>
      <div className="heat-grid">
        {columns.map((column) => (
          <div className="heat-col" key={column[0].key}>
            {column.map((cell) => (
              <div
                key={cell.key}
                className="heat-cell"
                data-date={cell.key}
                title={`${cell.key}：${cell.count} 字`}
                style={{ background: heatColor(cell.count) }}
              />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
