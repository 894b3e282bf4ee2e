#include "prediction/model/air_absorption.h"

#include <cmath>

#include "prediction/numbers/portable_math.h"

namespace zelk {

namespace {
inline constexpr double kKelvinOfZeroCelsius = 273.15;
}

AirRelaxation AirRelaxationOf(const AirConditions& air) {
  const double t = air.temperatureC + kKelvinOfZeroCelsius;
  const double pRel = air.pressureKpa / kReferencePressureKpa;
  // Saturation vapour pressure over the reference pressure, 10^C (the standard's Annex B).
  const double c = -6.8346 * PortablePow(kTriplePointK / t, 1.261) + 4.6151;
  const double satRel = PortablePow(10.0, c);
  AirRelaxation r;
  r.molarWaterPct = air.humidityPct * satRel / pRel;
  const double h = r.molarWaterPct;
  const double tRel = t / kReferenceTemperatureK;
  r.oxygenHz = pRel * (24.0 + 4.04e4 * h * (0.02 + h) / (0.391 + h));
  r.nitrogenHz = pRel * PortablePow(tRel, -0.5) * (9.0 + 280.0 * h * PortableExp(-4.170 * (PortablePow(tRel, -1.0 / 3.0) - 1.0)));
  return r;
}

double AirAttenuationDbPerMetre(double frequencyHz, const AirConditions& air) {
  const double f = std::fabs(frequencyHz);
  if (f == 0.0) return 0.0;
  const AirRelaxation r = AirRelaxationOf(air);
  const double t = air.temperatureC + kKelvinOfZeroCelsius;
  const double pRel = air.pressureKpa / kReferencePressureKpa;
  const double tRel = t / kReferenceTemperatureK;
  const double f2 = f * f;
  // Classical and rotational absorption, then the vibrational relaxation of oxygen and nitrogen.
  const double classical = 1.84e-11 / pRel * std::sqrt(tRel);
  const double oxygen = 0.01275 * PortableExp(-2239.1 / t) / (r.oxygenHz + f2 / r.oxygenHz);
  const double nitrogen = 0.1068 * PortableExp(-3352.0 / t) / (r.nitrogenHz + f2 / r.nitrogenHz);
  return 8.686 * f2 * (classical + PortablePow(tRel, -2.5) * (oxygen + nitrogen));
}

bool AirConditionsUsable(const AirConditions& air) {
  // The design file's ranges (schema/design.schema.json), where the formulas hold: beyond them
  // they still give numbers (1e300 degrees took every sound away), but no air's.
  return air.temperatureC >= -60.0 && air.temperatureC <= 120.0 && air.humidityPct >= 0.0 &&
         air.humidityPct <= 100.0 && air.pressureKpa >= 10.0 && air.pressureKpa <= 200.0;
}

}  // namespace zelk
