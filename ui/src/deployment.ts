// Deployment settings shared by the build (which reads ../config/deployment.json)
// and the interface (which sees them as the global constant __DEPLOYMENT__).

export interface Deployment {
  service_domain: string;
  site_host: string;
  api_host: string;
  captcha_host: string;
  ip_echo_urls: [string, string, string];
  dns_test_name: string;
  support_email: string;
  test_port: number;
}

const HOST_KEYS = ['service_domain', 'site_host', 'api_host', 'captcha_host', 'dns_test_name'] as const;

// A bare DNS name: labels of letters, digits and hyphens, no scheme, port or path.
const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Checks the parsed deployment file and returns only the known keys.
 * Throws an Error naming every problem found, so a broken file stops the build.
 */
export function parseDeployment(raw: unknown): Deployment {
  if (!isRecord(raw)) throw new Error('deployment: expected a JSON object');
  const problems: string[] = [];

  const hosts: Partial<Record<(typeof HOST_KEYS)[number], string>> = {};
  for (const key of HOST_KEYS) {
    const v = raw[key];
    if (typeof v !== 'string' || !HOST_NAME.test(v)) {
      problems.push(`${key} must be a bare host name, got ${JSON.stringify(v)}`);
    } else {
      hosts[key] = v;
    }
  }

  const urls = raw['ip_echo_urls'];
  if (!Array.isArray(urls) || urls.length !== 3) {
    problems.push('ip_echo_urls must be an array of exactly 3 URLs');
  } else {
    urls.forEach((u: unknown, i) => {
      if (typeof u !== 'string' || !isHttpsUrl(u)) {
        problems.push(`ip_echo_urls[${i}] must be an https URL, got ${JSON.stringify(u)}`);
      }
    });
  }

  const email = raw['support_email'];
  if (typeof email !== 'string' || !/^[^\s@]+@[^\s@]+$/.test(email)) {
    problems.push(`support_email must be an e-mail address, got ${JSON.stringify(email)}`);
  }

  const port = raw['test_port'];
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 0 || port > 65535) {
    problems.push(`test_port must be an integer 0..65535, got ${JSON.stringify(port)}`);
  }

  if (problems.length > 0) throw new Error(`deployment: ${problems.join('; ')}`);

  return {
    service_domain: hosts.service_domain!,
    site_host: hosts.site_host!,
    api_host: hosts.api_host!,
    captcha_host: hosts.captcha_host!,
    ip_echo_urls: [...(urls as string[])] as [string, string, string],
    dns_test_name: hosts.dns_test_name!,
    support_email: email as string,
    test_port: port as number,
  };
}

function isHttpsUrl(s: string): boolean {
  try {
    return new URL(s).protocol === 'https:';
  } catch {
    return false;
  }
}
