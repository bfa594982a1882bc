// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { indexHtmlProblems } from './indexHtmlPolicy.ts';

const SCRIPT = '<script type="module" crossorigin src="/assets/index-AbC123.js"></script>';
const STYLE = '<link rel="stylesheet" crossorigin href="/assets/index-XyZ789.css">';

function page({ head = `${SCRIPT}\n${STYLE}`, body = '<div id="root"></div>', title = 'TesmoraVPN' } = {}) {
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>${title}</title>
    ${head}
  </head>
  <body>
    ${body}
  </body>
</html>`;
}

describe('indexHtmlProblems', () => {
  it('passes a page as Vite emits it', () => {
    expect(indexHtmlProblems(page())).toEqual([]);
  });

  it.each([
    ['an inline preload polyfill', { head: `<script type="module">(function polyfill(){})()</script>${SCRIPT}${STYLE}` }, 'inline script body'],
    ['a classic inline script', { head: `${SCRIPT}${STYLE}<script>window.x = 1</script>` }, 'inline script body'],
    ['no module script', { head: STYLE }, 'expected 1 module script, found 0'],
    ['two module scripts', { head: `${SCRIPT}${SCRIPT}${STYLE}` }, 'expected 1 module script, found 2'],
    ['a classic external script', { head: `${SCRIPT}${STYLE}<script src="/x.js"></script>` }, 'non-module script present'],
    ['no stylesheet', { head: SCRIPT }, 'expected 1 stylesheet, found 0'],
    ['a content policy meta tag', { head: `<meta http-equiv="Content-Security-Policy" content="default-src 'self'">${SCRIPT}${STYLE}` }, 'content policy meta tag'],
    ['an inline event handler', { body: '<div id="root" onclick="go()"></div>' }, 'inline event handler'],
    ['a javascript: link', { body: '<div id="root"></div><a href="javascript:go()">x</a>' }, 'javascript: URL'],
    ['another title', { title: 'Vite App' }, 'title TesmoraVPN missing'],
    ['no root element', { body: '<div id="app"></div>' }, '#root element missing'],
  ])('flags %s', (_label, parts, problem) => {
    expect(indexHtmlProblems(page(parts)).join('\n')).toContain(problem);
  });
});
