// Sound absorption of the atmosphere for pure tones: the attenuation coefficient from the air's
// temperature, relative humidity and pressure, by the formulas of ISO 9613-1 (valid from
// -20 to 50 degrees C, 10 to 100 % relative humidity, pressures below 200 kPa, 50 Hz to 10 kHz;
// outside that the formulas are used as they stand).
#pragma once

namespace zelk {

// The air's state as the standard takes it.
struct AirConditions {
  double temperatureC;  // degrees Celsius
  double humidityPct;   // relative humidity, percent
  double pressureKpa;   // ambient atmospheric pressure, kPa
};

// Reference values of the standard: pressure (kPa), temperature (K) and the triple-point
// isotherm temperature (K) of water.
inline constexpr double kReferencePressureKpa = 101.325;
inline constexpr double kReferenceTemperatureK = 293.15;
inline constexpr double kTriplePointK = 273.16;

// The standard's intermediate quantities, kept apart so that a hand computation can be checked
// step by step.
struct AirRelaxation {
  double molarWaterPct;  // h: molar concentration of water vapour, percent
  double oxygenHz;       // frO: relaxation frequency of oxygen
  double nitrogenHz;     // frN: relaxation frequency of nitrogen
};

AirRelaxation AirRelaxationOf(const AirConditions& air);

// The attenuation coefficient alpha, dB per metre, at frequency f (Hz). A negative f counts as
// its magnitude; 0 gives 0.
double AirAttenuationDbPerMetre(double frequencyHz, const AirConditions& air);

// Whether the conditions are ones the formulas hold for (the design file's ranges): a temperature
// from -60 to 120 degrees Celsius, humidity from 0 to 100 %, a pressure from 10 to 200 kPa (NaN
// is none of them).
bool AirConditionsUsable(const AirConditions& air);

}  // namespace zelk
