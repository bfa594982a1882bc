/// <reference types="vite/client" />

/** Settings from ../config/deployment.json, fixed at build time by vite.config.ts. */
declare const __DEPLOYMENT__: import('./deployment').Deployment;
