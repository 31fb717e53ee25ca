import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { OnboardingDialog } from "../src/main/OnboardingDialog";
import type { AppSnapshot, CloudUserProfile } from "../src/shared/types";
import { expectNothingSaid, snapshotWith } from "./fixtures";
import { installBridge } from "./mockBridge";

function mount(s: AppSnapshot, autoReply: ((cmd: string) => unknown) | null = () => null) {
  const bridge = installBridge();
  if (autoReply) bridge.autoReply = autoReply;
  // The program as seen through refresh: the preferences last written.
  const refresh = vi.fn(async (): Promise<AppSnapshot> => {
    const written = bridge.last("update_preferences")?.args.config as AppSnapshot["config"] | undefined;
    return written ? { ...s, config: written } : s;
  });
  const view = render(<OnboardingDialog snapshot={s} refresh={refresh} />);
  return { bridge, refresh, view };
}

const flush = () => act(async () => {});
const click = (text: string | RegExp) => fireEvent.click(screen.getByText(text));
const input = (p: string | RegExp) => screen.getByPlaceholderText(p) as HTMLInputElement;
const type = (p: string | RegExp, value: string) => fireEvent.change(input(p), { target: { value } });
const choose = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

const first = () => snapshotWith({
  config: {
    onboardingCompleted: false, asrProvider: "volcSeedASR", selectedProvider: "deepseek",
    openAIASRBaseURL: "https://api.groq.com/openai/v1", openAIASRModel: "whisper-large-v3-turbo",
  },
});
const c = first().config;

describe("onboarding saves and finishing", () => {
  interface Case {
    name: string;
    act: () => void;
    calls: [string, Record<string, unknown>][];
  }
  const cases: Case[] = [
    {
      name: "finishing with both key fields empty only completes, whatever is chosen",
      act: () => {
        choose("语音识别", "localSenseVoice");
        choose("排版大模型", "gemini");
        click("完成配置，开始体验");
      },
      calls: [["complete_onboarding", {}]],
    },
    {
      name: "Doubao key saved and made the engine",
      act: () => {
        type("粘贴火山豆包语音 API Key", "vk");
        fireEvent.click(screen.getByLabelText("保存语音识别"));
      },
      calls: [
        ["save_volc_speech_key", { apiKey: "vk" }],
        ["update_preferences", { config: { ...c, asrProvider: "volcSeedASR", enableVolcSeedASR: true } }],
      ],
    },
    {
      name: "OpenAI key stored against the endpoint and model already set",
      act: () => {
        choose("语音识别", "openAIWhisper");
        type(/粘贴 OpenAI \/ Groq Key/, "gk");
        fireEvent.click(screen.getByLabelText("保存语音识别"));
      },
      calls: [
        ["save_openai_asr_config", { baseUrl: c.openAIASRBaseURL, model: c.openAIASRModel, apiKey: "gk" }],
        ["update_preferences", { config: { ...c, asrProvider: "openAIWhisper", enableVolcSeedASR: false } }],
      ],
    },
    {
      name: "provider saved with its defaults and selected",
      act: () => {
        choose("排版大模型", "dashscope");
        type("粘贴排版大模型 API Key（推荐 DeepSeek）", "dk");
        fireEvent.click(screen.getByLabelText("保存排版大模型"));
      },
      calls: [
        ["save_llm_provider_draft", { provider: "dashscope", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", modelName: "qwen-flash", apiKey: "dk" }],
        ["update_preferences", { config: { ...c, selectedProvider: "dashscope", baseURL: "https://dashscope.aliyuncs.com/compatible-mode/v1", modelName: "qwen-flash" } }],
      ],
    },
    {
      name: "finishing saves typed keys first, in order",
      act: () => {
        type("粘贴火山豆包语音 API Key", " vk ");
        type("粘贴排版大模型 API Key（推荐 DeepSeek）", "dk");
        click("完成配置，开始体验");
      },
      calls: [
        ["save_volc_speech_key", { apiKey: " vk " }],
        ["update_preferences", { config: { ...c, asrProvider: "volcSeedASR", enableVolcSeedASR: true } }],
        ["save_llm_provider_draft", { provider: "deepseek", baseUrl: "https://api.deepseek.com/v1", modelName: "deepseek-flash", apiKey: "dk" }],
        ["update_preferences", { config: { ...c, selectedProvider: "deepseek", baseURL: "https://api.deepseek.com/v1", modelName: "deepseek-flash" } }],
        ["complete_onboarding", {}],
      ],
    },
    {
      name: "finishing with another engine keeps it when the provider is saved next",
      act: () => {
        choose("语音识别", "openAIWhisper");
        type(/粘贴 OpenAI \/ Groq Key/, "gk");
        choose("排版大模型", "gemini");
        type("粘贴排版大模型 API Key（推荐 DeepSeek）", "gm");
        click("完成配置，开始体验");
      },
      calls: [
        ["save_openai_asr_config", { baseUrl: c.openAIASRBaseURL, model: c.openAIASRModel, apiKey: "gk" }],
        ["update_preferences", { config: { ...c, asrProvider: "openAIWhisper", enableVolcSeedASR: false } }],
        ["save_llm_provider_draft", { provider: "gemini", baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai", modelName: "gemini-3.8-flash", apiKey: "gm" }],
        ["update_preferences", { config: {
          ...c, asrProvider: "openAIWhisper", enableVolcSeedASR: false,
          selectedProvider: "gemini", baseURL: "https://generativelanguage.googleapis.com/v1beta/openai", modelName: "gemini-3.8-flash",
        } }],
        ["complete_onboarding", {}],
      ],
    },
    { name: "a preset tile", act: () => click("F2 功能键"), calls: [["set_trigger_key", { key: "f2" }]] },
  ];
  it.each(cases)("$name", async ({ act: run, calls }) => {
    const { bridge, refresh } = mount(first());
    run();
    await flush();
    expect(bridge.calls.map((x) => [x.cmd, x.args])).toEqual(calls);
    expect(refresh).toHaveBeenCalled();
  });

  it("saving empties the key field; a refusal keeps it, shows nothing and stops the remaining steps", async () => {
    const { bridge, refresh } = mount(first(), null);
    const refusal = "「API Key」过长（5000 字节，上限 4096 字节），未被采用";
    type("粘贴火山豆包语音 API Key", "vk");
    click("完成配置，开始体验");
    await act(async () => bridge.pending("save_volc_speech_key").reject(refusal));
    expect(bridge.commands()).toEqual(["save_volc_speech_key"]);
    expect(refresh).not.toHaveBeenCalled();
    expect(input("粘贴火山豆包语音 API Key").value).toBe("vk");
    expectNothingSaid(refusal);
    type("粘贴排版大模型 API Key（推荐 DeepSeek）", "sk");
    fireEvent.click(screen.getByLabelText("保存排版大模型"));
    await act(async () => bridge.pending("save_llm_provider_draft").reject(refusal));
    expect(input("粘贴排版大模型 API Key（推荐 DeepSeek）").value).toBe("sk");
    expectNothingSaid(refusal);
    bridge.autoReply = () => null;
    fireEvent.click(screen.getByLabelText("保存语音识别"));
    await flush();
    expect(input("粘贴火山豆包语音 API Key").value).toBe("");
  });

  it("the local-only choice shows text instead of a key field and button", () => {
    mount(first());
    choose("语音识别", "localSenseVoice");
    expect(screen.getByText(/已选纯本机 SenseVoice 离线识别/)).toBeTruthy();
    expect(screen.queryByLabelText("保存语音识别")).toBeNull();
    expect(screen.queryAllByRole("option").map((o) => o.textContent)).toEqual([
      "豆包语音", "OpenAI语音", "仅本机离线", "DeepSeek", "火山方舟", "阿里百炼", "OpenAI", "Gemini", "Claude",
    ]);
  });
});

describe("onboarding sign-in and status", () => {
  const user: CloudUserProfile = {
    id: "u", email: "me@x.cn", balanceCny: 1, balanceMicroCny: 0, totalUsedCny: 0,
    asrSecondsUsed: 0, llmRequestsUsed: 0, isBanned: false,
  };

  it("e-mail code: empty error, send, resend label, verify", async () => {
    const { bridge, refresh } = mount(first(), null);
    click("发验证码");
    expect(screen.getByText("请输入邮箱地址（推荐 Gmail）")).toBeTruthy();
    type("输入邮箱（Gmail / QQ / 163 / Outlook）", " me@x.cn ");
    click("发验证码");
    expect(screen.getByText("发验证码").closest("button")!.disabled).toBe(true);
    await act(async () => bridge.pending("cloud_send_email_code").resolve("已发送"));
    expect(screen.getByText("重发")).toBeTruthy();
    type("输入 6 位验证码", " 654321 ");
    click("验证并领 ¥1.00");
    await act(async () => bridge.pending("cloud_verify_email_code").reject("验证码错误"));
    expect(screen.getByText("验证码错误").className).toBe("cloud-message");
    click("验证并领 ¥1.00");
    await act(async () => bridge.pending("cloud_verify_email_code").resolve(null));
    expect(bridge.last("cloud_verify_email_code")!.args).toEqual({ email: "me@x.cn", code: "654321" });
    expect(screen.getByText("🎁 已领取 ¥1.00 免费体验额度，现在即可开说！").className).toBe("cloud-message ok");
    expect(screen.queryByPlaceholderText("输入 6 位验证码")).toBeNull();
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("after a sign-in the message stays under the balance line", async () => {
    const { bridge, view } = mount(first(), null);
    type("输入邮箱（Gmail / QQ / 163 / Outlook）", "me@x.cn");
    click("发验证码");
    await act(async () => bridge.pending("cloud_send_email_code").resolve("已发送"));
    click("验证并领 ¥1.00");
    await act(async () => bridge.pending("cloud_verify_email_code").resolve(null));
    view.rerender(<OnboardingDialog snapshot={{ ...first(), cloudUser: user }} refresh={async () => first()} />);
    expect(screen.getByText("🎁 已登录 me@x.cn · 剩余体验额度 ¥1.00（免填 Key 可直接开说）")).toBeTruthy();
    expect(screen.getByText("🎁 已领取 ¥1.00 免费体验额度，现在即可开说！").className).toBe("cloud-message ok");
  });

  it("step 3 shows the download's status text only while the model downloads", async () => {
    const downloadStep = (over: Partial<AppSnapshot>) => ({ ...first(), statusBanner: "", ...over });
    const { bridge, view } = mount(downloadStep({ offlineDownloadStatusText: "" }));
    const rerender = (over: Partial<AppSnapshot>) =>
      view.rerender(<OnboardingDialog snapshot={downloadStep(over)} refresh={async () => first()} />);
    click("后台下载 886MB 离线满血模型");
    await flush();
    expect(bridge.commands()).toEqual(["start_offline_model_download"]);
    const course: [string, Partial<AppSnapshot>, boolean][] = [
      ["accepted, not yet begun", { offlineDownloadStatusText: "正在初始化 886MB 离线满血包下载…" }, false],
      ["downloading", { isDownloadingOfflineModel: true, offlineDownloadStatusText: "正在下载离线满血包 1 / 844 MB (1%)" }, true],
      ["failed", { offlineDownloadStatusText: "❌ 离线模型下载失败：HTTP 404", statusBanner: "❌ 离线模型下载失败：HTTP 404" }, false],
      ["installed", { offlineDownloadStatusText: "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活", senseVoiceFullFp32: true }, false],
    ];
    for (const [name, over, shown] of course) {
      rerender(over);
      expect(document.body.textContent!.includes(over.offlineDownloadStatusText!), name).toBe(shown);
    }
    rerender({ offlineDownloadStatusText: "❌ 离线模型下载失败：HTTP 404" });
    expect(screen.getByText("后台下载 886MB 离线满血模型"), "the button stays for another try").toBeTruthy();
  });

  it("signed in: the balance line replaces the form; badges follow the snapshot", () => {
    mount(snapshotWith({
      config: { onboardingCompleted: false }, cloudUser: user, isOfficialCloudTrialActive: false,
      micAvailable: false, senseVoiceFullFp32: true, activeTriggerCompactLabel: "F2",
    }));
    expect(screen.getByText("🎁 已登录 me@x.cn · 剩余体验额度 ¥1.00（免填 Key 可直接开说）")).toBeTruthy();
    expect(screen.queryByPlaceholderText("输入邮箱（Gmail / QQ / 163 / Outlook）")).toBeNull();
    expect(screen.queryByText("官方体验已激活")).toBeNull();
    expect(screen.getByText("请检查麦克风")).toBeTruthy();
    expect(screen.getByText("打开系统声音设置")).toBeTruthy();
    expect(screen.getByText("离线满血包已装好")).toBeTruthy();
    expect(screen.queryByText("后台下载 886MB 离线满血模型")).toBeNull();
    expect(screen.getByText("用法：聚焦任意输入框 ➔ 按一下 F2 说话 ➔ 再按一下瞬间成稿")).toBeTruthy();
  });
});
