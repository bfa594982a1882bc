/// <reference types="vite/client" />

/** Settings from ../config/deployment.json, fixed at build time by vite.config.ts. */
declare const __DEPLOYMENT__: import('./deployment').Deployment;

/** A brand image drawn as SVG; the build renders it to PNG (tools/brandAndFonts.ts). */
declare module '*.svg?png' {
  const url: string;
  export default url;
}

/** The components the client ships and builds on, fixed at build time (tools/acknowledgements.ts). */
declare const __ACKNOWLEDGEMENTS__: { name: string; version: string; license: string }[];
