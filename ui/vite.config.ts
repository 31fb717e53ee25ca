import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Two pages that the program embeds and serves from its own scheme: relative
// asset paths and stable names (no content hashes), one shared script chunk
// and one stylesheet.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: "index.html",
        pill: "pill.html",
      },
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
        manualChunks: (id: string) =>
          id.includes("/node_modules/") || id.includes("/src/shared/") ? "shared" : undefined,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // A loaded build machine renders slowly; no test measures time.
    testTimeout: 20000,
  },
});
