// Rules the built index.html must follow. The native side serves the page with
// a content policy header that forbids inline scripts, so one stray inline
// script (for instance a preload polyfill) would leave a blank window.

export function indexHtmlProblems(html: string): string[] {
  const problems: string[] = [];

  if (!/<title>\s*TesmoraVPN\s*<\/title>/i.test(html)) problems.push('title TesmoraVPN missing');
  if (!/<div\b[^>]*\bid\s*=\s*["']?root["'\s>]/i.test(html)) problems.push('#root element missing');

  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
  let moduleScripts = 0;
  for (const [, attrs = '', body = ''] of scripts) {
    if (body.trim() !== '') problems.push('inline script body');
    if (!/\bsrc\s*=/i.test(attrs)) problems.push('script without src');
    if (/\btype\s*=\s*["']?module\b/i.test(attrs)) moduleScripts += 1;
  }
  if (moduleScripts !== 1) problems.push(`expected 1 module script, found ${moduleScripts}`);
  if (scripts.length !== moduleScripts) problems.push('non-module script present');

  const stylesheets = [...html.matchAll(/<link\b[^>]*>/gi)].filter((m) =>
    /\brel\s*=\s*["']?stylesheet\b/i.test(m[0]),
  ).length;
  if (stylesheets !== 1) problems.push(`expected 1 stylesheet, found ${stylesheets}`);

  if (/<meta\b[^>]*http-equiv\s*=\s*["']?content-security-policy/i.test(html)) {
    problems.push('content policy meta tag (the native side sends it as a header)');
  }
  if (/<[a-z][^>]*\son[a-z]+\s*=/i.test(html)) problems.push('inline event handler attribute');
  if (/\b(?:src|href)\s*=\s*["']?\s*javascript:/i.test(html)) problems.push('javascript: URL');

  return problems;
}
