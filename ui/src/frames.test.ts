// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { frameSandbox, sandboxedFrame } from './frames';

describe('frame sandbox', () => {
  it('never allows top navigation or popups; only a remote page keeps its own origin', () => {
    const page = 'app://localhost';
    const cases: Array<[string, string]> = [
      ['https://captcha.tesmora.example/turnstile', 'allow-scripts allow-forms allow-same-origin'],
      ['about:blank', 'allow-scripts allow-forms'],
      ['/index.html', 'allow-scripts allow-forms'],
      ['app://localhost/x', 'allow-scripts allow-forms'],
      ['http://captcha.tesmora.example/', 'allow-scripts allow-forms'],
      ['javascript:alert(1)', 'allow-scripts allow-forms'],
    ];
    for (const [src, sandbox] of cases) {
      expect(frameSandbox(src, page), src).toBe(sandbox);
      expect(frameSandbox(src, page)).not.toMatch(/top-navigation|popups|modals/);
    }
  });

  it('builds the frame with its sandbox set', () => {
    const frame = sandboxedFrame(document, 'https://captcha.tesmora.example/');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-same-origin');
    expect(frame.src).toBe('https://captcha.tesmora.example/');
  });
});
